# The libraries of the Windows build. tools/install-windows-deps.sh cross-builds libsodium,
# SQLite, libzip, zstd and GoogleTest into NB_WINDEPS/prefix; zlib comes from Debian's mingw-w64
# packages. nlohmann/json is header-only and taken from the host.
set(NB_WINDEPS "" CACHE PATH "Folder tools/install-windows-deps.sh built the Windows libraries in")
if(NB_WINDEPS STREQUAL "" OR NOT EXISTS "${NB_WINDEPS}/prefix/lib/libsodium.a")
  message(FATAL_ERROR "The Windows build needs -DNB_WINDEPS=<folder> with the libraries tools/install-windows-deps.sh builds")
endif()
set(_nb_windeps_prefix "${NB_WINDEPS}/prefix")
list(APPEND CMAKE_FIND_ROOT_PATH "${_nb_windeps_prefix}")
list(APPEND CMAKE_PREFIX_PATH "${_nb_windeps_prefix}")

find_package(Threads REQUIRED)
# Static zlib, not the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(libzip CONFIG REQUIRED)
# The static library: without ZIP_STATIC its header declares every function as imported from
# a DLL.
set_property(TARGET libzip::zip APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)
# Its hashing goes through CNG: bcrypt.dll is delay-loaded (cmake/WindowsDelayLoad.cmake).
get_target_property(_nb_libzip_links libzip::zip INTERFACE_LINK_LIBRARIES)
list(TRANSFORM _nb_libzip_links REPLACE "^\\$<LINK_ONLY:bcrypt>$" "$<LINK_ONLY:delayload::bcrypt>")
set_property(TARGET libzip::zip PROPERTY INTERFACE_LINK_LIBRARIES "${_nb_libzip_links}")

find_library(NB_SODIUM_LIBRARY NAMES libsodium.a sodium REQUIRED)
find_path(NB_SODIUM_INCLUDE_DIR sodium.h REQUIRED)
add_library(nb_sodium STATIC IMPORTED)
set_target_properties(nb_sodium PROPERTIES
  IMPORTED_LOCATION "${NB_SODIUM_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${NB_SODIUM_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

# zstd, for the setup program's payload: only its decoder ends up in the programs.
find_library(NB_ZSTD_STATIC_LIBRARY NAMES libzstd.a REQUIRED)
find_path(NB_ZSTD_INCLUDE_DIR zstd.h REQUIRED)
add_library(nb_zstd STATIC IMPORTED)
set_target_properties(nb_zstd PROPERTIES
  IMPORTED_LOCATION "${NB_ZSTD_STATIC_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${NB_ZSTD_INCLUDE_DIR}")
set(NB_ZSTD_LIBRARY nb_zstd)

# Header-only and the same for every target, so the host's headers serve. Only their own
# folder is put on the include path: the host's /usr/include would shadow the C library of
# the Windows target.
find_path(NB_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH PATHS /usr/include REQUIRED)
set(_nb_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_nb_host_headers}")
file(CREATE_LINK "${NB_NLOHMANN_INCLUDE_DIR}/nlohmann" "${_nb_host_headers}/nlohmann" SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_nb_host_headers}")
