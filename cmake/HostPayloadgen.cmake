# The payload generator runs at build time, so a cross build needs it built for the build
# host, not for the target. It is built from this same source tree by a host configuration of
# its own in the build folder (the host build's libraries, tools/install-deps.sh), so that the
# profile, the fixture and the packed archive come from the very code the host build uses.
# NB_PAYLOADGEN is the command and NB_PAYLOADGEN_DEPENDS what a custom command that runs it
# depends on; the host build sets both to its own target.
include(ExternalProject)

set(_nb_host_dir ${CMAKE_BINARY_DIR}/host-payloadgen)
set(NB_PAYLOADGEN ${_nb_host_dir}/tools/payloadgen/norbantis-payloadgen)
ExternalProject_Add(nb-host-payloadgen
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${_nb_host_dir}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORBANTIS_BUILD_TESTS=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${_nb_host_dir} --target norbantis-payloadgen
  BUILD_BYPRODUCTS ${NB_PAYLOADGEN}
  # The generator's sources are part of this tree: let the host build decide what changed.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
set(NB_PAYLOADGEN_DEPENDS nb-host-payloadgen ${NB_PAYLOADGEN})
