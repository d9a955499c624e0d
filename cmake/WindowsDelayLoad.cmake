# The system DLLs the programs import that Windows does not pin to the system folder (they
# are not KnownDLLs) are delay-loaded. The loader resolves a program's regular imports before
# any of its code runs and looks in the program's own folder first, so a bcrypt.dll dropped
# beside the downloaded setup would run elevated. A delay-loaded DLL is loaded on the first
# call into it, through LoadLibrary, after main has limited DLL loading to the system folder
# (platform::hardenProcessStartup). GNU ld writes no load configuration, so the PE header's
# DependentLoadFlags cannot do this instead.
#
# For each DLL the export names come from mingw-w64's import library and dlltool makes a
# delay-import library of them in the build folder; the target delayload::<name> links it in
# place of the import library. tools/test-windows.sh checks that the programs' regular
# imports hold KnownDLLs only.
set(NB_DELAY_LOADED_DLLS bcrypt crypt32 iphlpapi winhttp wintrust wtsapi32)

if(NOT CMAKE_NM OR NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "The delay-import libraries need mingw-w64's nm and dlltool (binutils-mingw-w64)")
endif()
set(_nb_delayload_dir ${CMAKE_BINARY_DIR}/delayload)
file(MAKE_DIRECTORY ${_nb_delayload_dir})

foreach(_nb_dll IN LISTS NB_DELAY_LOADED_DLLS)
  find_library(NB_IMPORT_LIBRARY_${_nb_dll} NAMES lib${_nb_dll}.a REQUIRED NO_CACHE)
  set(_nb_import_library ${NB_IMPORT_LIBRARY_${_nb_dll}})
  set(_nb_delaylib ${_nb_delayload_dir}/lib${_nb_dll}-delay.a)
  set(_nb_def ${_nb_delayload_dir}/${_nb_dll}.def)
  # Made again when the import library changes (a mingw-w64 update).
  set(_nb_stamp "${_nb_import_library} ${CMAKE_CXX_COMPILER_VERSION}")
  file(TIMESTAMP ${_nb_import_library} _nb_time "%s" UTC)
  string(APPEND _nb_stamp " ${_nb_time}")
  set(_nb_stamp_file ${_nb_delayload_dir}/${_nb_dll}.stamp)
  set(_nb_old_stamp "")
  if(EXISTS ${_nb_stamp_file} AND EXISTS ${_nb_delaylib})
    file(READ ${_nb_stamp_file} _nb_old_stamp)
  endif()
  if(NOT _nb_old_stamp STREQUAL _nb_stamp)
    execute_process(COMMAND ${CMAKE_NM} ${_nb_import_library}
      OUTPUT_VARIABLE _nb_symbols ERROR_VARIABLE _nb_error RESULT_VARIABLE _nb_rc)
    if(NOT _nb_rc EQUAL 0)
      message(FATAL_ERROR "${CMAKE_NM} ${_nb_import_library} failed: ${_nb_error}")
    endif()
    # Each function has its import slot (__imp_X) and its thunk (X); a slot without a thunk
    # is a data export.
    string(REGEX MATCHALL " I __imp_[^\n]+" _nb_slots "${_nb_symbols}")
    string(REGEX MATCHALL " T [^\n]+" _nb_thunks "${_nb_symbols}")
    list(TRANSFORM _nb_slots REPLACE "^ I __imp_" "")
    list(TRANSFORM _nb_thunks REPLACE "^ T " "")
    list(REMOVE_DUPLICATES _nb_slots)
    list(SORT _nb_slots)
    if(NOT _nb_slots)
      message(FATAL_ERROR "${_nb_import_library} names no exports of ${_nb_dll}.dll")
    endif()
    set(_nb_def_text "LIBRARY ${_nb_dll}.dll\nEXPORTS\n")
    foreach(_nb_symbol IN LISTS _nb_slots)
      if(_nb_symbol IN_LIST _nb_thunks)
        string(APPEND _nb_def_text "  ${_nb_symbol}\n")
      else()
        string(APPEND _nb_def_text "  ${_nb_symbol} DATA\n")
      endif()
    endforeach()
    file(WRITE ${_nb_def} "${_nb_def_text}")
    file(REMOVE ${_nb_delaylib})
    # dlltool names the library's symbols after the output path: a relative one keeps the
    # build folder out of them (__DELAY_IMPORT_DESCRIPTOR_lib<name>_delay_a).
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${_nb_dll}.def --dllname ${_nb_dll}.dll
        --output-delaylib lib${_nb_dll}-delay.a
      WORKING_DIRECTORY ${_nb_delayload_dir} ERROR_VARIABLE _nb_error RESULT_VARIABLE _nb_rc)
    if(NOT _nb_rc EQUAL 0 OR NOT EXISTS ${_nb_delaylib})
      message(FATAL_ERROR "${CMAKE_DLLTOOL} could not make the delay-import library of ${_nb_dll}.dll: ${_nb_error}")
    endif()
    file(WRITE ${_nb_stamp_file} "${_nb_stamp}")
  endif()
  add_library(delayload::${_nb_dll} STATIC IMPORTED)
  set_target_properties(delayload::${_nb_dll} PROPERTIES IMPORTED_LOCATION ${_nb_delaylib})
endforeach()
