# Configures the Windows tree with wrong and right signing settings (configure.windows_signing_settings
# in tests/configure/CMakeLists.txt). Run as cmake -P with SOURCE_DIR, TOOLCHAIN, TRUST_FILES (a
# folder with the four trust files), OPENSSL and SCRATCH.
cmake_minimum_required(VERSION 3.25)

find_program(_mingw x86_64-w64-mingw32-g++-posix)
if(NOT _mingw)
  message("SKIPPED: no mingw-w64 cross compiler (tools/install-windows-deps.sh installs it)")
  return()
endif()

file(REMOVE_RECURSE ${SCRATCH})
set(_trust ${SCRATCH}/release-trust)
file(MAKE_DIRECTORY ${_trust})
foreach(_file fleet-root.cer release-current-public.pem release-next-public.pem)
  file(COPY_FILE ${TRUST_FILES}/${_file} ${_trust}/${_file})
endforeach()
# The publisher of this release trust folder, and the key of someone else.
function(_openssl)
  execute_process(COMMAND ${OPENSSL} ${ARGN} RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN}: ${_err}")
  endif()
endfunction()
_openssl(req -x509 -newkey rsa:2048 -nodes -keyout ${SCRATCH}/publisher.key -subj "/O=Norbantis/CN=Norbantis Private Fleet Publisher"
  -days 30 -outform DER -out ${_trust}/trusted-publisher.cer)
_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ${SCRATCH}/other.key)
set(_module ${SCRATCH}/token-module.so)
file(WRITE ${_module} "")

# name | NORBANTIS_TRUST_DIR | NORBANTIS_SIGNING_KEY | NORBANTIS_SIGNING_PKCS11_MODULE |
# NORBANTIS_SIGNING_PKCS11_KEY | what the configure says. The first case configures a fresh
# folder; the others reuse it, every setting given anew.
set(_cases
  "release trust without a signing key|${_trust}||||NORBANTIS_TRUST_DIR is set but no signing key is: the Windows programs must be signed by the publisher of ${_trust}/trusted-publisher.cer"
  "the key of another certificate|${_trust}|${SCRATCH}/other.key|||NORBANTIS_SIGNING_KEY: ${SCRATCH}/other.key is not the key of ${_trust}/trusted-publisher.cer"
  "a key file that is not there|${_trust}|${SCRATCH}/no-such.key|||NORBANTIS_SIGNING_KEY: no such file ${SCRATCH}/no-such.key"
  "a key file and a token|${_trust}|${SCRATCH}/publisher.key|${_module}|pkcs11:object=publisher|Give the signing key either as a file (NORBANTIS_SIGNING_KEY) or on a token"
  "a token module without the key's URI|${_trust}||${_module}||A signing key on a token needs NORBANTIS_SIGNING_PKCS11_MODULE and NORBANTIS_SIGNING_PKCS11_KEY: NORBANTIS_SIGNING_PKCS11_KEY is empty."
  "a signing key without release trust||${SCRATCH}/publisher.key|||NORBANTIS_SIGNING_KEY is set, but NORBANTIS_TRUST_DIR is not"
  # The publisher's own key passes the signing settings: the configure goes on to the Windows
  # libraries, which this test does not give.
  "the publisher's key|${_trust}|${SCRATCH}/publisher.key|||The Windows build needs -DNB_WINDEPS=<folder>")

set(_failures 0)
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _case "${_case}")
  list(GET _case 0 _name)
  list(GET _case 1 _trust_dir)
  list(GET _case 2 _key)
  list(GET _case 3 _module_path)
  list(GET _case 4 _uri)
  list(GET _case 5 _expected)
  string(TIMESTAMP _start "%s")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH}/build -G Ninja
      -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DNB_WINDEPS=
      -DNORBANTIS_TRUST_DIR=${_trust_dir} -DNORBANTIS_SIGNING_KEY=${_key}
      -DNORBANTIS_SIGNING_PKCS11_MODULE=${_module_path} -DNORBANTIS_SIGNING_PKCS11_KEY=${_uri}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(TIMESTAMP _end "%s")
  math(EXPR _seconds "${_end} - ${_start}")
  # CMake indents the lines of a message; the text is compared with its lines joined.
  string(REGEX REPLACE "\n +" " " _said "${_out}${_err}")
  set(_problem "")
  if(_rc EQUAL 0)
    set(_problem "the configure succeeded")
  else()
    string(FIND "${_said}" "${_expected}" _at)
    if(_at EQUAL -1)
      set(_problem "the configure did not say \"${_expected}\"")
    elseif(EXISTS ${SCRATCH}/build/build.ninja)
      set(_problem "the configure wrote a build system")
    endif()
  endif()
  if(_problem STREQUAL "")
    message(STATUS "ok: ${_name} (${_seconds} s)")
  else()
    message(STATUS "FAILED: ${_name}: ${_problem}; it said:\n${_out}${_err}")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} of the signing settings' cases failed")
endif()
