# Cross-compiles Trackloom for 64-bit Windows with the MinGW-w64 GCC of the
# posix thread model (Debian package g++-mingw-w64-x86-64-posix) and links
# one self-contained trackloom.exe that needs no DLL beyond those of Windows
# itself (KERNEL32.dll, msvcrt.dll).
#
#   cmake -S . -B build-windows \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The preset "windows" uses this file (build folder out/windows). Nothing
# built here runs during the build, and no tests are built: the native test
# binary runs its end-to-end cases against trackloom.exe under wine instead
# (the CTest label "wine" of a native build).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TRACKLOOM_MINGW_TRIPLET x86_64-w64-mingw32)

# The "-posix" drivers select the thread model with std::thread and
# std::mutex; the plain names may point at the win32 model instead.
set(CMAKE_C_COMPILER ${TRACKLOOM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRACKLOOM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TRACKLOOM_MINGW_TRIPLET}-windres)

# Headers, libraries and CMake packages come from the MinGW-w64 tree only:
# the host's libraries (GoogleTest and Google Benchmark among them) are
# Linux objects that cannot be linked into a Windows executable. Programs
# are still taken from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TRACKLOOM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A single static executable: the C++ runtime, libgcc and winpthread are
# linked in, so the .exe runs on a bare Windows installation.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
