# Helpers shared by every folder's CMakeLists.txt.

set(NB_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
option(NORBANTIS_WERROR "Treat warnings in the project's own code as errors" ON)
if(NORBANTIS_WERROR)
  list(APPEND NB_WARNINGS -Werror)
endif()

# Sanitizer builds are separate build folders that carry only the GoogleTest programs (target
# nb-unit-tests): the Pester suites and the end-to-end scenarios need the plain build.
# "address,undefined" instruments every unit test; "thread" only those whose code runs threads
# of its own (NB_THREAD_SANITIZER_TESTS).
set(NORBANTIS_SANITIZE "" CACHE STRING "Build with sanitizers: empty, address,undefined or thread")
set_property(CACHE NORBANTIS_SANITIZE PROPERTY STRINGS "" "address,undefined" "thread")
set(NB_THREAD_SANITIZER_TESTS nb_base_test nb_platform_test nb_agentruntime_test nb_agent_test)
if(NORBANTIS_SANITIZE STREQUAL "address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(NORBANTIS_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NORBANTIS_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NORBANTIS_SANITIZE must be empty, address,undefined or thread, got '${NORBANTIS_SANITIZE}'")
endif()
if(NORBANTIS_BUILD_TESTS)
  add_custom_target(nb-unit-tests)
endif()

# nb_warnings(TARGET): the project's warning flags for a target's own sources. Every target
# built from this tree's code takes them from here, whichever way it is made.
function(nb_warnings target)
  target_compile_options(${target} PRIVATE ${NB_WARNINGS})
endfunction()

# nb_library(NAME SOURCES ... LIBS ...): a static library whose headers are included as
# "<folder>/<header>.h" relative to the repository root.
function(nb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  nb_warnings(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# nb_program(NAME SOURCES ... LIBS ...): one of the shipped console programs. Its sources are
# compiled once (NAME.objects), so that a build variant relinks the program instead of
# compiling it again. A Windows program is signed once linked (cmake/Signing.cmake).
function(nb_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name}.objects OBJECT ${ARG_SOURCES})
  target_include_directories(${name}.objects PRIVATE ${PROJECT_SOURCE_DIR})
  nb_warnings(${name}.objects)
  target_link_libraries(${name}.objects PRIVATE ${ARG_LIBS})
  add_executable(${name} $<TARGET_OBJECTS:${name}.objects>)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  _nb_windows_resources(${name} ${name})
  _nb_split_debug(${name})
  _nb_authenticode_sign(${name})
  set_property(GLOBAL PROPERTY NB_PROGRAM_LIBS_${name} "${ARG_LIBS}")
endfunction()

# A Windows program carries its build information as a version resource (what -version
# prints, so that Explorer and an inventory read the same) and its application manifest: it
# runs as invoker (the setup elevates itself), on Windows 10 and later, with long paths. The
# values come from the caller's scope, so a build variant's copy gets the variant's version.
function(_nb_windows_resources target program)
  if(NOT WIN32)
    return()
  endif()
  if(NOT NORBANTIS_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)([-+].*)?$")
    message(FATAL_ERROR "NORBANTIS_VERSION must be a SemVer version, got '${NORBANTIS_VERSION}'")
  endif()
  foreach(_part IN ITEMS 1 2 3)
    if(CMAKE_MATCH_${_part} GREATER 65535)
      message(FATAL_ERROR "The Windows version resource holds numbers up to 65535: '${NORBANTIS_VERSION}'")
    endif()
  endforeach()
  set(NB_RC_NUMERIC "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(NB_RC_PROGRAM ${program})
  set(NB_RC_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest)
  # Resource strings escape backslashes and double their quotes.
  foreach(_pair IN ITEMS VERSION=NORBANTIS_VERSION COMMIT=NORBANTIS_EFFECTIVE_COMMIT
      BUILD_HASH=NORBANTIS_EFFECTIVE_BUILD_HASH BUILD_TIME=NORBANTIS_EFFECTIVE_BUILD_TIME
      CHANNEL=NORBANTIS_UPDATE_CHANNEL)
    string(REPLACE "=" ";" _pair ${_pair})
    list(GET _pair 0 _key)
    list(GET _pair 1 _setting)
    string(REPLACE "\\" "\\\\" _value "${${_setting}}")
    string(REPLACE "\"" "\"\"" _value "${_value}")
    set(NB_RC_${_key} "${_value}")
  endforeach()
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
  set_property(SOURCE ${_rc} APPEND PROPERTY OBJECT_DEPENDS ${NB_RC_MANIFEST})
endfunction()

# A program ships without its debug information: right after linking it goes to NAME.debug
# beside the program, which keeps a debug link to it, so debuggers and symbolizers still find
# the symbols for crash analysis in the build folder. The shipped configuration, Release,
# compiles with debug information too (CMake gives it none), so that a crash in a shipped
# program can be read with the symbols its build kept; -g does not change the generated code.
add_compile_options($<$<CONFIG:Release>:-g>)
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy is needed to split the programs' debug information (binutils)")
endif()
function(_nb_split_debug target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# ---------------------------------------------------------------------------------------
# Build variants: the same programs with other build-time settings (version, production
# origin), made in this build by relinking. Only the few objects that hold the settings are
# compiled per variant; they live in settings libraries, which the code that reads them links
# through nb_settings_link, so that every program picks the copy of its own variant.

# nb_settings_library(NAME SOURCES ... [DEFINITIONS ...] [OBJECT_DEPENDS ...] [LIBS ...]):
# sources ending in .in are configured (@VAR@ only); definitions and object dependencies have
# their @VAR@ replaced the same way. Values come from the calling folder's variables, except
# those a variant sets, and NB_SETTINGS_BINARY_DIR, the folder of this copy's generated files.
function(nb_settings_library name)
  _nb_variants_made_check("nb_settings_library(${name})")
  set_property(GLOBAL APPEND PROPERTY NB_SETTINGS_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY NB_SETTINGS_ARGS_${name} "${ARGN}")
  set_property(GLOBAL PROPERTY NB_SETTINGS_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
  set(NB_SETTINGS_BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR})
  _nb_settings_copy(${name} ${name} "")
endfunction()

# nb_settings_link(OUT NAME): the link item for settings library NAME.
function(nb_settings_link out name)
  set(${out} "${name}$<$<BOOL:$<TARGET_PROPERTY:NB_VARIANT>>:.$<TARGET_PROPERTY:NB_VARIANT>>" PARENT_SCOPE)
endfunction()

# Sets, in the caller's scope, every @VAR@ named in TEXT that the caller has not set itself
# (a variant's settings) to its value in folder DIR.
macro(_nb_settings_resolve dir text)
  string(REGEX MATCHALL "@[A-Za-z_][A-Za-z0-9_]*@" _nb_refs "${text}")
  list(REMOVE_DUPLICATES _nb_refs)
  foreach(_nb_ref IN LISTS _nb_refs)
    string(REPLACE "@" "" _nb_ref "${_nb_ref}")
    if(NOT _nb_ref IN_LIST _nb_variant_settings)
      get_directory_property(${_nb_ref} DIRECTORY ${dir} DEFINITION ${_nb_ref})
    endif()
  endforeach()
endmacro()

function(_nb_settings_copy name target variant)
  get_property(_args GLOBAL PROPERTY NB_SETTINGS_ARGS_${name})
  get_property(_dir GLOBAL PROPERTY NB_SETTINGS_DIR_${name})
  cmake_parse_arguments(ARG "" "" "SOURCES;DEFINITIONS;OBJECT_DEPENDS;LIBS" ${_args})
  list(APPEND _nb_variant_settings NB_SETTINGS_BINARY_DIR)
  _nb_settings_resolve(${_dir} "${ARG_DEFINITIONS};${ARG_OBJECT_DEPENDS}")
  string(CONFIGURE "${ARG_DEFINITIONS}" _definitions @ONLY)
  string(CONFIGURE "${ARG_OBJECT_DEPENDS}" _object_depends @ONLY)
  set(_sources "")
  foreach(_source IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${_dir})
    cmake_path(GET _source FILENAME _name)
    if(_source MATCHES "\\.in$")
      file(READ ${_source} _text)
      _nb_settings_resolve(${_dir} "${_text}")
      cmake_path(GET _source STEM LAST_ONLY _stem)
      set(_out ${NB_SETTINGS_BINARY_DIR}/${_stem})
      configure_file(${_source} ${_out} @ONLY)
      list(APPEND _sources ${_out})
    elseif(variant AND _object_depends)
      # Object dependencies belong to a source file, so each variant compiles a copy of its own.
      configure_file(${_source} ${NB_SETTINGS_BINARY_DIR}/${_name} COPYONLY)
      list(APPEND _sources ${NB_SETTINGS_BINARY_DIR}/${_name})
    else()
      list(APPEND _sources ${_source})
    endif()
  endforeach()
  add_library(${target} STATIC ${_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  nb_warnings(${target})
  target_compile_definitions(${target} PRIVATE ${_definitions})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  if(_object_depends)
    set_property(SOURCE ${_sources} APPEND PROPERTY OBJECT_DEPENDS ${_object_depends})
  endif()
endfunction()

# nb_variant_hook(FUNCTION): FUNCTION(VARIANT VARIANT_DIR) is called for every variant, with
# the variant's settings in scope, to make what a folder adds to a variant.
function(nb_variant_hook fn)
  _nb_variants_made_check("nb_variant_hook(${fn})")
  set_property(GLOBAL APPEND PROPERTY NB_VARIANT_HOOKS ${fn})
endfunction()

# nb_variant(NAME VERSION version PRODUCTION_ORIGIN origin [TRUSTED_FOLDER_OWNER sid]
# [OWN_NAMES]): the shipped programs with these settings, in variants/NAME/ of the build folder,
# laid out as the build folder itself. Settings not named keep this build's values; the build
# hash follows the version. TRUSTED_FOLDER_OWNER (Windows) is for a variant that runs under wine
# only: see internal/platform/win32/folder_owner.h. OWN_NAMES gives the variant's program files
# names of their own, PROGRAM-NAME.exe, so that nothing that collects a release's programs by
# name can take them for one; inside the setup's payload they keep the names the station knows.
#
# A variant may be declared in any folder: its targets are made once every folder has been
# read (at the end of the top folder), so that it copies every settings library and calls
# every hook, wherever they are declared. Until then its targets can be named (DEPENDS, tests,
# generator expressions) but not inspected.
function(nb_variant name)
  cmake_parse_arguments(ARG "OWN_NAMES" "VERSION;PRODUCTION_ORIGIN;TRUSTED_FOLDER_OWNER" "" ${ARGN})
  if(NOT name MATCHES "^[a-z0-9][a-z0-9-]*$" OR ARG_UNPARSED_ARGUMENTS OR NOT ARG_VERSION OR NOT ARG_PRODUCTION_ORIGIN)
    message(FATAL_ERROR "nb_variant(${name} ${ARGN}): give a lower-case name, VERSION and PRODUCTION_ORIGIN")
  endif()
  get_property(_variants GLOBAL PROPERTY NB_VARIANTS)
  if(name IN_LIST _variants)
    message(FATAL_ERROR "nb_variant(${name}): a variant of that name exists already")
  endif()
  _nb_variants_made_check("nb_variant(${name})")
  nb_check_production_origin("${ARG_PRODUCTION_ORIGIN}")
  set(_values NORBANTIS_VERSION "${ARG_VERSION}" NORBANTIS_PRODUCTION_ORIGIN "${ARG_PRODUCTION_ORIGIN}")
  if(DEFINED ARG_TRUSTED_FOLDER_OWNER)
    if(NOT ARG_TRUSTED_FOLDER_OWNER MATCHES "^S-1(-[0-9]+)+$")
      message(FATAL_ERROR "nb_variant(${name}): TRUSTED_FOLDER_OWNER must be a SID, got '${ARG_TRUSTED_FOLDER_OWNER}'")
    endif()
    list(APPEND _values NB_EXTRA_TRUSTED_FOLDER_OWNER "${ARG_TRUSTED_FOLDER_OWNER}")
  endif()
  set_property(GLOBAL PROPERTY NB_VARIANT_VALUES_${name} "${_values}")
  set_property(GLOBAL PROPERTY NB_VARIANT_OWN_NAMES_${name} ${ARG_OWN_NAMES})
  set_property(GLOBAL APPEND PROPERTY NB_VARIANTS ${name})
  if(NOT _variants)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _nb_make_variants)
  endif()
endfunction()

# Fails when the variants have been made already: what comes later would miss them.
function(_nb_variants_made_check what)
  get_property(_made GLOBAL PROPERTY NB_VARIANTS_MADE)
  if(_made)
    message(FATAL_ERROR "${what} comes after the build variants were made; declare it in a folder's CMakeLists.txt")
  endif()
endfunction()

function(_nb_make_variants)
  set_property(GLOBAL PROPERTY NB_VARIANTS_MADE ON)
  get_property(_variants GLOBAL PROPERTY NB_VARIANTS)
  foreach(_variant IN LISTS _variants)
    _nb_make_variant(${_variant})
  endforeach()
endfunction()

# Makes one variant: its settings in this function's scope, its copy of every settings
# library, then every hook.
function(_nb_make_variant name)
  get_property(_values GLOBAL PROPERTY NB_VARIANT_VALUES_${name})
  set(_nb_variant_settings "")
  while(_values)
    list(POP_FRONT _values _setting _value)
    set(${_setting} "${_value}")
    list(APPEND _nb_variant_settings ${_setting})
  endwhile()
  nb_effective_build_hash(NORBANTIS_EFFECTIVE_BUILD_HASH "${NORBANTIS_VERSION}")
  list(APPEND _nb_variant_settings NORBANTIS_EFFECTIVE_BUILD_HASH)
  set(_variant_dir ${PROJECT_BINARY_DIR}/variants/${name})

  get_property(_libraries GLOBAL PROPERTY NB_SETTINGS_LIBRARIES)
  foreach(_library IN LISTS _libraries)
    get_property(_dir GLOBAL PROPERTY NB_SETTINGS_DIR_${_library})
    cmake_path(RELATIVE_PATH _dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    set(NB_SETTINGS_BINARY_DIR ${_variant_dir}/${_dir})
    _nb_settings_copy(${_library} ${_library}.${name} ${name})
  endforeach()
  get_property(_hooks GLOBAL PROPERTY NB_VARIANT_HOOKS)
  foreach(_hook IN LISTS _hooks)
    cmake_language(CALL ${_hook} ${name} ${_variant_dir})
  endforeach()
endfunction()

# nb_variant_program(OUT PROGRAM VARIANT): the target of PROGRAM in VARIANT, relinked from the
# program's objects on first use; it lies where the program lies in the build folder, named
# PROGRAM-VARIANT when the variant was made with OWN_NAMES.
function(nb_variant_program out program variant)
  set(_target ${program}.${variant})
  if(NOT TARGET ${_target})
    get_property(_libs GLOBAL PROPERTY NB_PROGRAM_LIBS_${program})
    get_target_property(_dir ${program} BINARY_DIR)
    cmake_path(RELATIVE_PATH _dir BASE_DIRECTORY ${PROJECT_BINARY_DIR})
    get_property(_own_names GLOBAL PROPERTY NB_VARIANT_OWN_NAMES_${variant})
    set(_output_name ${program})
    if(_own_names)
      set(_output_name ${program}-${variant})
    endif()
    add_executable(${_target} $<TARGET_OBJECTS:${program}.objects>)
    target_link_libraries(${_target} PRIVATE ${_libs})
    set_target_properties(${_target} PROPERTIES
      NB_VARIANT ${variant}
      OUTPUT_NAME ${_output_name}
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/variants/${variant}/${_dir})
    _nb_windows_resources(${_target} ${program})
    _nb_split_debug(${_target})
    _nb_authenticode_sign(${_target})
  endif()
  set(${out} ${_target} PARENT_SCOPE)
endfunction()

# Test code is compiled for debugging (-Og) with line tables only, and every test target
# reuses one precompiled header of GoogleTest, nlohmann/json and the standard headers the
# tests share: test sources are more than half of what a build compiles, and most of their
# time went into optimising and describing test code and parsing these headers again. The
# code under test keeps the build type's flags.
set(NB_TEST_COMPILE_OPTIONS -Og -g1)
# clang writes the time into a precompiled header, so each build's header differed and the
# compiler cache, which keys every test source on it, missed all of them in the next build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND NB_TEST_COMPILE_OPTIONS -Xclang -fno-pch-timestamp)
endif()
if(NORBANTIS_BUILD_TESTS)
  file(WRITE ${PROJECT_BINARY_DIR}/nb_test_pch.cpp "// The precompiled header of the unit tests.\n")
  add_library(nb_test_pch OBJECT ${PROJECT_BINARY_DIR}/nb_test_pch.cpp)
  nb_warnings(nb_test_pch)
  target_compile_options(nb_test_pch PRIVATE ${NB_TEST_COMPILE_OPTIONS})
  target_link_libraries(nb_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(nb_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector>)
endif()

# nb_test(NAME [WINDOWS] SOURCES ... LIBS ... [LABELS ...]): a GoogleTest executable registered
# with CTest. The unit tests stand on the host platform layer's stand-ins and helpers; only a
# test marked WINDOWS is built in the Windows build too.
function(nb_test name)
  if(NOT NORBANTIS_BUILD_TESTS)
    return()
  endif()
  if(NORBANTIS_SANITIZE STREQUAL "thread" AND NOT name IN_LIST NB_THREAD_SANITIZER_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "WINDOWS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(WIN32 AND NOT ARG_WINDOWS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  add_dependencies(nb-unit-tests ${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  nb_warnings(${name})
  target_compile_options(${name} PRIVATE ${NB_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM nb_test_pch)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The shared test helpers (internal/testsupport) stand on the host platform layer.
  if(NOT WIN32)
    target_link_libraries(${name} PRIVATE nb_testsupport)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Listing the tests would run the program at build time; the build host may not run it.
    # The whole program is one test, run through CMAKE_CROSSCOMPILING_EMULATOR.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "unit;${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit;${ARG_LABELS}")
  endif()
endfunction()
