# Cross-builds for 64-bit Windows with Debian's mingw-w64 toolchain (the
# win32-threads compilers; the programs start no threads of their own).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CDF_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER ${CDF_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${CDF_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${CDF_MINGW_PREFIX}-objdump)

# Headers and libraries come from the toolchain's sysroot alone; programs
# that run during the build come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CDF_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
