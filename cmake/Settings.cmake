# Build-time settings. Each is fixed when a program is built and never read from a station.

option(NORBANTIS_BUILD_TESTS "Build the unit and integration tests" ON)
option(NORBANTIS_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(NORBANTIS_PRODUCTION_ORIGIN "https://fleet.norbantis.example" CACHE STRING
  "The fleet server's production origin: https, a host (optionally with a port), no path, no trailing slash")
function(nb_check_production_origin origin)
  if(NOT origin MATCHES "^https://[^/]+$")
    message(FATAL_ERROR "NORBANTIS_PRODUCTION_ORIGIN must be https://host without path or trailing slash, got '${origin}'")
  endif()
endfunction()
nb_check_production_origin("${NORBANTIS_PRODUCTION_ORIGIN}")

# Build metadata reported by every program's -version. The version is the project's (the
# top CMakeLists.txt); a build may give another, such as a pre-release.
set(NORBANTIS_VERSION "${PROJECT_VERSION}" CACHE STRING "Build version (SemVer)")
set(NORBANTIS_REPOSITORY_COMMIT "" CACHE STRING "Repository commit the build was made from (empty: ask git)")
set(NORBANTIS_BUILD_HASH "" CACHE STRING "Build hash (empty: derived from the commit)")
set(NORBANTIS_BUILD_TIME "" CACHE STRING "Build time, RFC 3339 UTC (empty: configure time)")
set(NORBANTIS_UPDATE_CHANNEL "development" CACHE STRING "Update channel")

if(NORBANTIS_REPOSITORY_COMMIT STREQUAL "")
  execute_process(COMMAND git rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE _nb_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _nb_git_rc)
  if(NOT _nb_git_rc EQUAL 0 OR _nb_commit STREQUAL "")
    set(_nb_commit "unknown")
  endif()
  set(NORBANTIS_EFFECTIVE_COMMIT "${_nb_commit}")
else()
  set(NORBANTIS_EFFECTIVE_COMMIT "${NORBANTIS_REPOSITORY_COMMIT}")
endif()
# The build hash of a build with the given version: a build variant (nb_variant) with another
# version takes its own.
function(nb_effective_build_hash out version)
  if(NORBANTIS_BUILD_HASH STREQUAL "")
    string(SHA256 _hash "${version}:${NORBANTIS_EFFECTIVE_COMMIT}")
  else()
    set(_hash "${NORBANTIS_BUILD_HASH}")
  endif()
  set(${out} "${_hash}" PARENT_SCOPE)
endfunction()
nb_effective_build_hash(NORBANTIS_EFFECTIVE_BUILD_HASH "${NORBANTIS_VERSION}")
if(NORBANTIS_BUILD_TIME STREQUAL "")
  string(TIMESTAMP NORBANTIS_EFFECTIVE_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  set(NORBANTIS_EFFECTIVE_BUILD_TIME "${NORBANTIS_BUILD_TIME}")
endif()
