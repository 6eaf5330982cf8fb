# Cross-compiles the Windows x86-64 programs on Linux with MinGW-w64.
#
# The "-posix" compilers are required: the default win32 thread model of
# Debian's MinGW-w64 has no std::thread, std::latch or std::shared_mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTRELL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTRELL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTRELL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTRELL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VANTRELL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Users copy a single .exe around: link the C++ runtime and winpthreads in,
# so that only DLLs shipped with Windows itself are needed.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Reproducible builds: the same commit built in any two folders gives the
# same .exe files, byte for byte, so that anyone can check a published zip
# (scripts/package.sh) against the tagged source.
# - ld writes the link time into the PE header (and so into its checksum)
#   unless told not to.
# - Paths the compiler records (__FILE__, debug information) are written
#   relative to the source folder, and the build folder's as "build"; the
#   build-folder map comes last because GCC tries the last map first and the
#   build folder usually lies inside the source folder.
# - windres runs the C preprocessor over the generated .rc files, which live
#   in the build folder: the same maps go to it. Its output holds no time.
# A folder name with a space is quoted for the shell that runs the compiler;
# windres hands its preprocessor arguments to a shell of its own, so it gets
# no map then (its output names no file anyway).
set(CMAKE_C_FLAGS_INIT "")
set(CMAKE_CXX_FLAGS_INIT "")
set(CMAKE_RC_FLAGS_INIT "")
foreach(map "${CMAKE_SOURCE_DIR}=." "${CMAKE_BINARY_DIR}=build")
  if(map MATCHES " ")
    string(APPEND CMAKE_C_FLAGS_INIT " \"-ffile-prefix-map=${map}\"")
    string(APPEND CMAKE_CXX_FLAGS_INIT " \"-ffile-prefix-map=${map}\"")
  else()
    string(APPEND CMAKE_C_FLAGS_INIT " -ffile-prefix-map=${map}")
    string(APPEND CMAKE_CXX_FLAGS_INIT " -ffile-prefix-map=${map}")
    string(APPEND CMAKE_RC_FLAGS_INIT " --preprocessor-arg=-ffile-prefix-map=${map}")
  endif()
endforeach()
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--no-insert-timestamp")
# Release programs go out without symbols: a quarter of the size.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
