# Cross-compiling for 64-bit Windows with mingw-w64 (posix thread model, so
# std::thread and std::mutex work in the tests). Use with
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ALMANAC_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ALMANAC_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ALMANAC_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ALMANAC_MINGW_PREFIX}-windres)
set(CMAKE_AR ${ALMANAC_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ALMANAC_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${ALMANAC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC run time goes into every binary, so the DLL and the programs need
# nothing beside them but the system's own libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# Secure connections go through SChannel and SASL through the library's
# own mechanisms on CNG (see the top-level options).

# Programs run under Wine when CMake or CTest need to start them.
find_program(ALMANAC_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(ALMANAC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ALMANAC_WINE})
endif()
