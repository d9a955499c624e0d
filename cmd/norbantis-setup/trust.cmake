# The four trust files of the payload set and their SHA-256 digests, which become build-time
# settings of the setup program.
#
# NORBANTIS_TRUST_DIR names a folder with the release trust files. Left empty, the build
# generates a development set once per build folder (in devtrust/, private keys in
# devtrust/private/, never in the payload, the tree or the program):
#   fleet-root.cer             self-signed RSA 4096 root: CA, path length 0, critical key
#                              usage certificate signing + CRL signing, SKI = AKI
#   trusted-publisher.cer      RSA 3072 code-signing certificate issued by the root
#   release-current-public.pem, release-next-public.pem
#                              two distinct Ed25519 public keys, one-line PEM form
set(NORBANTIS_TRUST_DIR "" CACHE PATH
  "Folder with the release trust files (fleet-root.cer, trusted-publisher.cer, release-current-public.pem, release-next-public.pem); empty: generate a development set in the build folder")

set(_nb_trust_files fleet-root.cer trusted-publisher.cer release-current-public.pem release-next-public.pem)

function(_nb_openssl)
  execute_process(COMMAND ${NB_OPENSSL} ${ARGN}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${_err}")
  endif()
endfunction()

function(_nb_generate_dev_trust dir)
  find_program(NB_OPENSSL openssl REQUIRED)
  set(work ${dir}.partial)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work}/private)
  file(CHMOD ${work}/private DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE ${work}/private/openssl.cnf [=[
[req]
distinguished_name = root_name
prompt = no
[root_name]
O = Norbantis
CN = Norbantis Private Fleet Root
[v3_root]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[v3_publisher]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,codeSigning
authorityKeyIdentifier = keyid:always
subjectKeyIdentifier = none
]=])
  message(STATUS "Generating the development trust files (RSA 4096 takes a moment)")
  set(p ${work}/private)
  _nb_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -pkeyopt rsa_keygen_pubexp:65537 -out ${p}/fleet-root.key)
  _nb_openssl(req -new -x509 -key ${p}/fleet-root.key -sha256 -days 3650 -config ${p}/openssl.cnf
    -extensions v3_root -set_serial 0x01 -outform DER -out ${work}/fleet-root.cer)
  _nb_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -pkeyopt rsa_keygen_pubexp:65537 -out ${p}/trusted-publisher.key)
  _nb_openssl(req -new -key ${p}/trusted-publisher.key -subj "/O=Norbantis/CN=Norbantis Private Fleet Publisher"
    -out ${p}/trusted-publisher.csr)
  string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef _serial)
  _nb_openssl(x509 -req -in ${p}/trusted-publisher.csr -CA ${work}/fleet-root.cer -CAform DER
    -CAkey ${p}/fleet-root.key -set_serial 0x7${_serial} -days 1825 -sha256
    -extfile ${p}/openssl.cnf -extensions v3_publisher -outform DER -out ${work}/trusted-publisher.cer)
  foreach(which current next)
    _nb_openssl(genpkey -algorithm ed25519 -out ${p}/release-${which}.key)
    _nb_openssl(pkey -in ${p}/release-${which}.key -pubout -out ${work}/release-${which}-public.pem)
  endforeach()
  file(GLOB _keys ${p}/*.key)
  foreach(_key IN LISTS _keys)
    file(CHMOD ${_key} FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endforeach()
  file(READ ${work}/release-current-public.pem _current)
  file(READ ${work}/release-next-public.pem _next)
  if(_current STREQUAL _next)
    message(FATAL_ERROR "the two generated release keys are equal; delete ${work} and configure again")
  endif()
  file(RENAME ${work} ${dir})
endfunction()

if(NORBANTIS_TRUST_DIR STREQUAL "")
  set(NB_TRUST_DIR ${CMAKE_BINARY_DIR}/devtrust)
  if(NOT EXISTS ${NB_TRUST_DIR}/release-next-public.pem)
    _nb_generate_dev_trust(${NB_TRUST_DIR})
  endif()
else()
  set(NB_TRUST_DIR ${NORBANTIS_TRUST_DIR})
endif()

foreach(_file IN LISTS _nb_trust_files)
  if(NOT EXISTS ${NB_TRUST_DIR}/${_file})
    message(FATAL_ERROR "trust file ${NB_TRUST_DIR}/${_file} is missing")
  endif()
  # A changed trust file reconfigures, so the digests never go stale.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NB_TRUST_DIR}/${_file})
endforeach()
file(SHA256 ${NB_TRUST_DIR}/fleet-root.cer NB_FLEET_ROOT_SHA256)
file(SHA256 ${NB_TRUST_DIR}/trusted-publisher.cer NB_TRUSTED_PUBLISHER_SHA256)
file(SHA256 ${NB_TRUST_DIR}/release-current-public.pem NB_RELEASE_CURRENT_KEY_SHA256)
file(SHA256 ${NB_TRUST_DIR}/release-next-public.pem NB_RELEASE_NEXT_KEY_SHA256)
# The Authenticode signer is the publisher certificate itself.
set(NB_AUTHENTICODE_SIGNER_FINGERPRINT ${NB_TRUSTED_PUBLISHER_SHA256})
