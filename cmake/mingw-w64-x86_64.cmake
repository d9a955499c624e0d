# Cross-builds for x86-64 Windows (10 1809 and later) with Debian's mingw-w64.
#
# The posix thread variant of GCC is the one with std::thread and std::mutex. The runtime
# (libstdc++, libgcc, winpthread) is linked statically, so the programs import only the
# system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_nb_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_nb_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_nb_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_nb_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_nb_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built for Windows run under wine when the build needs to run one (test discovery).
find_program(_nb_wine NAMES wine)
if(_nb_wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_nb_wine})
endif()
