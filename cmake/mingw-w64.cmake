# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model:
# GCC 12's win32 one has no std::thread or std::mutex). Only the core library
# and its test programs build this way; there is no Windows build of Qt here.
#
#   cmake -S . -B build/windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DQVN_WINDEPS="$(scripts/build-windows-deps)"
#
# QVN_WINDEPS is the prefix scripts/build-windows-deps fills with static
# SQLite, libcurl (Schannel), OpenSSL, ICU and the one-header cpp-httplib.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QVN_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QVN_MINGW}-windres)

if(NOT QVN_WINDEPS AND DEFINED ENV{QVN_WINDEPS})
  set(QVN_WINDEPS "$ENV{QVN_WINDEPS}")
endif()
# try_compile() runs this file again in its own project.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QVN_WINDEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QVN_MINGW} ${QVN_WINDEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe per program: the C++ runtime and winpthread
# linked in, so Wine (or Windows) needs no MinGW DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
