# Authenticode signing of the Windows programs.
#
# A station trusts a program only when it carries an Authenticode signature by the publisher
# whose certificate the setup's payload carries (trusted-publisher.cer of the trust files,
# cmd/norbantis-setup/trust.cmake): the installation refuses an agent that does not. So every
# Windows build signs each shipped program right after it is linked and its debug information
# is split off (nb_program, nb_variant_program), before the setup packs it; the setup program
# itself is signed the same way once its payload is linked in. The Linux programs are not
# signed.
#
# With the development trust files the build signs with the development publisher's key,
# which it generated beside them. With NORBANTIS_TRUST_DIR the publisher's key is given here,
# either as a file or on a hardware token through osslsigncode's PKCS#11 support:
#   -DNORBANTIS_SIGNING_KEY=<the private key of trusted-publisher.cer, unencrypted PEM or DER>
#   -DNORBANTIS_SIGNING_PKCS11_MODULE=<the token's PKCS#11 module>
#   -DNORBANTIS_SIGNING_PKCS11_KEY=<the key's pkcs11: URI>
# The URI is kept in CMakeCache.txt: give the token's PIN through pin-source=file:..., never
# pin-value. A release configuration without a key stops here: a silently unsigned build
# would install nowhere.
set(NORBANTIS_SIGNING_KEY "" CACHE FILEPATH
  "Private key file of trusted-publisher.cer in NORBANTIS_TRUST_DIR, to sign the Windows programs")
set(NORBANTIS_SIGNING_PKCS11_MODULE "" CACHE FILEPATH
  "PKCS#11 module of the hardware token that holds the key of trusted-publisher.cer in NORBANTIS_TRUST_DIR")
set(NORBANTIS_SIGNING_PKCS11_KEY "" CACHE STRING
  "pkcs11: URI of the key of trusted-publisher.cer on the token of NORBANTIS_SIGNING_PKCS11_MODULE")

# _nb_authenticode_sign(TARGET): signs the Windows program TARGET after it is linked (and
# after any earlier POST_BUILD step, such as splitting off its debug information). osslsigncode
# writes no file over an existing one, so it signs into a copy that then replaces the program.
function(_nb_authenticode_sign target)
  if(NOT WIN32)
    return()
  endif()
  set(_file $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -f ${_file}.signed
    COMMAND ${NB_OSSLSIGNCODE} sign ${NB_SIGNING_ARGS} -h sha256 -in ${_file} -out ${_file}.signed
    COMMAND ${CMAKE_COMMAND} -E rename ${_file}.signed ${_file}
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${NB_SIGNING_DEPENDS})
endfunction()

if(NOT WIN32)
  return()
endif()

set(_nb_token_settings NORBANTIS_SIGNING_PKCS11_MODULE NORBANTIS_SIGNING_PKCS11_KEY)
if("${NORBANTIS_TRUST_DIR}" STREQUAL "")
  foreach(_setting NORBANTIS_SIGNING_KEY ${_nb_token_settings})
    if(NOT ${_setting} STREQUAL "")
      message(FATAL_ERROR "${_setting} is set, but NORBANTIS_TRUST_DIR is not: with the development trust files "
        "the build signs with the development publisher's own key. Give the release trust files with "
        "-DNORBANTIS_TRUST_DIR=<folder>, or clear ${_setting}.")
    endif()
  endforeach()
else()
  if(NORBANTIS_SIGNING_KEY STREQUAL "" AND NORBANTIS_SIGNING_PKCS11_MODULE STREQUAL "" AND
      NORBANTIS_SIGNING_PKCS11_KEY STREQUAL "")
    message(FATAL_ERROR "NORBANTIS_TRUST_DIR is set but no signing key is: the Windows programs must be "
      "signed by the publisher of ${NORBANTIS_TRUST_DIR}/trusted-publisher.cer, and an unsigned build "
      "installs on no station. Give the publisher's private key with -DNORBANTIS_SIGNING_KEY=<file>, "
      "or its hardware token with -DNORBANTIS_SIGNING_PKCS11_MODULE=<PKCS#11 module> "
      "-DNORBANTIS_SIGNING_PKCS11_KEY=<pkcs11: URI of the key>.")
  endif()
  if(NOT NORBANTIS_SIGNING_KEY STREQUAL "" AND
      NOT (NORBANTIS_SIGNING_PKCS11_MODULE STREQUAL "" AND NORBANTIS_SIGNING_PKCS11_KEY STREQUAL ""))
    message(FATAL_ERROR "Give the signing key either as a file (NORBANTIS_SIGNING_KEY) or on a token "
      "(NORBANTIS_SIGNING_PKCS11_MODULE and NORBANTIS_SIGNING_PKCS11_KEY), not both.")
  endif()
  if(NORBANTIS_SIGNING_KEY STREQUAL "")
    foreach(_setting IN LISTS _nb_token_settings)
      if(${_setting} STREQUAL "")
        message(FATAL_ERROR "A signing key on a token needs NORBANTIS_SIGNING_PKCS11_MODULE and "
          "NORBANTIS_SIGNING_PKCS11_KEY: ${_setting} is empty.")
      endif()
    endforeach()
    if(NOT EXISTS ${NORBANTIS_SIGNING_PKCS11_MODULE})
      message(FATAL_ERROR "NORBANTIS_SIGNING_PKCS11_MODULE: no such file ${NORBANTIS_SIGNING_PKCS11_MODULE}")
    endif()
    if(NOT NORBANTIS_SIGNING_PKCS11_KEY MATCHES "^pkcs11:")
      message(FATAL_ERROR "NORBANTIS_SIGNING_PKCS11_KEY must be a pkcs11: URI, got '${NORBANTIS_SIGNING_PKCS11_KEY}'")
    endif()
  elseif(NOT EXISTS ${NORBANTIS_SIGNING_KEY} OR IS_DIRECTORY ${NORBANTIS_SIGNING_KEY})
    message(FATAL_ERROR "NORBANTIS_SIGNING_KEY: no such file ${NORBANTIS_SIGNING_KEY}")
  endif()
endif()

include(${PROJECT_SOURCE_DIR}/cmd/norbantis-setup/trust.cmake)
find_program(NB_OSSLSIGNCODE osslsigncode)
if(NOT NB_OSSLSIGNCODE)
  message(FATAL_ERROR "osslsigncode signs the Windows programs: install it (Debian package osslsigncode, "
    "tools/install-windows-deps.sh)")
endif()

set(_nb_publisher ${NB_TRUST_DIR}/trusted-publisher.cer)
if("${NORBANTIS_TRUST_DIR}" STREQUAL "")
  set(NB_SIGNING_ARGS -certs ${_nb_publisher} -key ${NB_TRUST_DIR}/private/trusted-publisher.key)
elseif(NOT NORBANTIS_SIGNING_KEY STREQUAL "")
  # A key of another certificate would sign every program and fail only on the station: the
  # key must be the publisher's.
  find_program(NB_OPENSSL openssl REQUIRED)
  execute_process(COMMAND ${NB_OPENSSL} x509 -inform DER -in ${_nb_publisher} -noout -pubkey
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _nb_certificate_key ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot read the public key of ${_nb_publisher}: ${_err}")
  endif()
  execute_process(COMMAND ${NB_OPENSSL} pkey -in ${NORBANTIS_SIGNING_KEY} -passin pass: -pubout
    INPUT_FILE /dev/null RESULT_VARIABLE _rc OUTPUT_VARIABLE _nb_signing_key ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "NORBANTIS_SIGNING_KEY: cannot read ${NORBANTIS_SIGNING_KEY} as an unencrypted "
      "private key: ${_err}")
  endif()
  if(NOT _nb_signing_key STREQUAL _nb_certificate_key)
    message(FATAL_ERROR "NORBANTIS_SIGNING_KEY: ${NORBANTIS_SIGNING_KEY} is not the key of ${_nb_publisher}")
  endif()
  set(NB_SIGNING_ARGS -certs ${_nb_publisher} -key ${NORBANTIS_SIGNING_KEY})
else()
  # A pkcs11: URI separates its attributes with semicolons, which would split the argument.
  string(REPLACE ";" "$<SEMICOLON>" _nb_key_uri "${NORBANTIS_SIGNING_PKCS11_KEY}")
  set(NB_SIGNING_ARGS -pkcs11module ${NORBANTIS_SIGNING_PKCS11_MODULE} -certs ${_nb_publisher} -key ${_nb_key_uri})
endif()
# The programs link again when the certificate or the key file changes, so that none stays
# signed by the former publisher.
set(NB_SIGNING_DEPENDS ${_nb_publisher})
if("${NORBANTIS_TRUST_DIR}" STREQUAL "")
  list(APPEND NB_SIGNING_DEPENDS ${NB_TRUST_DIR}/private/trusted-publisher.key)
elseif(NOT NORBANTIS_SIGNING_KEY STREQUAL "")
  list(APPEND NB_SIGNING_DEPENDS ${NORBANTIS_SIGNING_KEY})
endif()
