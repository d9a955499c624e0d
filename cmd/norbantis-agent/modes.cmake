# The server-link modes' tests talk to the development fleet server, started in-process, and
# drive the station simulator's sc.exe. nb_agent_test is created after this file is read,
# hence the deferred call.
function(_nb_agent_link_test_setup)
  if(TARGET nb_agent_test)
    target_link_libraries(nb_agent_test PRIVATE nb_devfleet)
    target_compile_definitions(nb_agent_test PRIVATE NB_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(nb_agent_test norbantis-agent)
  endif()
endfunction()
cmake_language(DEFER CALL _nb_agent_link_test_setup)

# The guarded way to the Smaart API (diagnose).
list(APPEND NB_AGENT_MODE_LIBS nb_smaartapi)
