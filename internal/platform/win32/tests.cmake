# The Windows layer's tests, cross-built and run under wine (tools/test-windows.sh).
#
# The host layer's crypto, Ed25519, SHA-1 and TCP tests, the HTTP client's contract tests, the
# system message line's tests and the enrollment client's envelope tests use nothing but the
# interfaces, so the same known answers and the same contract are checked against CNG,
# libsodium, Winsock and WinHTTP here. The certificate tests read the development trust set
# and a few purpose-made certificates, embedded into the program, since wine sees the build
# folder only through a drive mapping.
if(NOT NORBANTIS_BUILD_TESTS)
  return()
endif()

include(${PROJECT_SOURCE_DIR}/cmd/norbantis-setup/trust.cmake)

set(_nb_fixtures ${CMAKE_CURRENT_BINARY_DIR}/win32-fixtures)
if(NOT EXISTS ${_nb_fixtures}/rsa-sha1.cer)
  find_program(NB_OPENSSL openssl REQUIRED)
  set(_work ${_nb_fixtures}.partial)
  file(REMOVE_RECURSE ${_work})
  file(MAKE_DIRECTORY ${_work})
  _nb_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ${_work}/ec.key
    -subj "/CN=ecdsa" -sha256 -days 30 -outform DER -out ${_work}/ec.cer)
  _nb_openssl(req -x509 -newkey rsa:2048 -nodes -keyout ${_work}/rsa.key
    -subj "/CN=weak hash" -sha1 -days 30 -outform DER -out ${_work}/rsa-sha1.cer)
  _nb_openssl(req -x509 -newkey ed25519 -nodes -keyout ${_work}/ed25519.key
    -subj "/CN=ed25519" -days 30 -outform DER -out ${_work}/ed25519.cer)
  file(REMOVE ${_work}/ec.key ${_work}/rsa.key ${_work}/ed25519.key)
  file(REMOVE_RECURSE ${_nb_fixtures})
  file(RENAME ${_work} ${_nb_fixtures})
endif()

# A code-signing certificate of the tests' own and its key, kept in the build folder: the
# test child is signed with it, so the Authenticode check has a signed program to verify.
set(_nb_signing ${CMAKE_CURRENT_BINARY_DIR}/win32-signing)
if(NOT EXISTS ${_nb_signing}/codesign.cer)
  find_program(NB_OPENSSL openssl REQUIRED)
  set(_work ${_nb_signing}.partial)
  file(REMOVE_RECURSE ${_work})
  file(MAKE_DIRECTORY ${_work})
  _nb_openssl(req -x509 -newkey rsa:2048 -nodes -keyout ${_work}/codesign.key -subj "/CN=test publisher"
    -sha256 -days 3650 -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature"
    -addext "extendedKeyUsage=critical,codeSigning" -out ${_work}/codesign.pem)
  _nb_openssl(x509 -in ${_work}/codesign.pem -outform DER -out ${_work}/codesign.cer)
  file(REMOVE_RECURSE ${_nb_signing})
  file(RENAME ${_work} ${_nb_signing})
endif()

# One byte array per file: fixture_<name>.
set(_nb_fixture_cpp ${CMAKE_CURRENT_BINARY_DIR}/win32_fixtures.cpp)
set(_nb_fixture_text "// Generated at configure time from the test certificates.\n#include <cstdint>\n#include <span>\n\n")
foreach(_pair
    "fleet_root_cer=${NB_TRUST_DIR}/fleet-root.cer"
    "trusted_publisher_cer=${NB_TRUST_DIR}/trusted-publisher.cer"
    "release_current_public_pem=${NB_TRUST_DIR}/release-current-public.pem"
    "release_next_public_pem=${NB_TRUST_DIR}/release-next-public.pem"
    "ec_cer=${_nb_fixtures}/ec.cer"
    "rsa_sha1_cer=${_nb_fixtures}/rsa-sha1.cer"
    "ed25519_cer=${_nb_fixtures}/ed25519.cer"
    "codesign_cer=${_nb_signing}/codesign.cer")
  string(REPLACE "=" ";" _pair "${_pair}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _file)
  file(READ ${_file} _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _nb_fixture_text
    "static const std::uint8_t k_${_name}[] = {${_bytes}};\n"
    "std::span<const std::uint8_t> fixture_${_name}() { return k_${_name}; }\n")
endforeach()
file(CONFIGURE OUTPUT ${_nb_fixture_cpp} CONTENT "${_nb_fixture_text}")

file(GLOB _nb_win32_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
set(_nb_enrollment ${PROJECT_SOURCE_DIR}/internal/enrollmentclient)
nb_test(nb_platform_win32_test WINDOWS
  SOURCES
    ${_nb_win32_tests} ${_nb_fixture_cpp}
    ${CMAKE_CURRENT_LIST_DIR}/../http_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../folder_listing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../read_to_end_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../system_message_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../desktop_shell_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../crypto_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../net_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../ed25519_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../sha1_test.cpp
    ${PROJECT_SOURCE_DIR}/internal/base/confined_path_test.cpp
    ${_nb_enrollment}/envelope.cpp ${_nb_enrollment}/rfc3339.cpp ${_nb_enrollment}/origin.cpp
    ${_nb_enrollment}/envelope_test.cpp
  LIBS nb_platform)
set_source_files_properties(${_nb_enrollment}/origin.cpp PROPERTIES
  COMPILE_DEFINITIONS NB_PRODUCTION_ORIGIN="${NORBANTIS_PRODUCTION_ORIGIN}")

# The process runner's tests start this child from the test program's own folder (both
# are built into this folder).
add_executable(nb_win32_test_child ${CMAKE_CURRENT_LIST_DIR}/testchild/main.cpp)
nb_warnings(nb_win32_test_child)
target_link_libraries(nb_win32_test_child PRIVATE shell32)
add_dependencies(nb_platform_win32_test nb_win32_test_child)
# The signed copy beside it (osslsigncode writes no file over an existing one).
find_program(NB_OSSLSIGNCODE osslsigncode REQUIRED)
set(_nb_signed_child $<TARGET_FILE_DIR:nb_win32_test_child>/nb_win32_test_child-signed.exe)
add_custom_command(TARGET nb_win32_test_child POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_nb_signed_child}
  COMMAND ${NB_OSSLSIGNCODE} sign -certs ${_nb_signing}/codesign.pem -key ${_nb_signing}/codesign.key -h sha256
    -in $<TARGET_FILE:nb_win32_test_child> -out ${_nb_signed_child}
  VERBATIM)
target_link_libraries(nb_platform_win32_test PRIVATE shell32)

# The service tests register this program with wine's service control manager.
add_executable(nb_win32_test_service ${CMAKE_CURRENT_LIST_DIR}/testservice/main.cpp)
nb_warnings(nb_win32_test_service)
target_link_libraries(nb_win32_test_service PRIVATE nb_platform)
add_dependencies(nb_platform_win32_test nb_win32_test_service)

# The service tests register the updater as the service manager starts it; a copy beside the
# test program, where the test finds it.
add_custom_command(TARGET nb_win32_test_service POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:norbantis-updater> $<TARGET_FILE_DIR:nb_win32_test_service>/norbantis-updater.exe
  VERBATIM)
add_dependencies(nb_win32_test_service norbantis-updater)

# The console, argument and desktop tests start this child, which is built on the platform
# interfaces like the programs are.
add_executable(nb_win32_platform_child ${CMAKE_CURRENT_LIST_DIR}/testchild/platform_child.cpp)
nb_warnings(nb_win32_platform_child)
target_link_libraries(nb_win32_platform_child PRIVATE nb_platform)
add_dependencies(nb_platform_win32_test nb_win32_platform_child)
target_link_libraries(nb_platform_win32_test PRIVATE ws2_32)
