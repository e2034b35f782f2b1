# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain. The posix
# thread model: the win32 one of GCC 12 has no std::thread, std::mutex or
# std::condition_variable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELCORD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELCORD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELCORD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELCORD_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VELCORD_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELCORD_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The libraries cross-built by scripts/win-deps.sh, and a folder of links to
# the header-only Linux packages; never /usr/include itself, whose glibc
# headers would shadow mingw's.
if(NOT DEFINED VELCORD_WIN_CACHE)
  if(DEFINED ENV{VELCORD_WIN_CACHE})
    set(VELCORD_WIN_CACHE $ENV{VELCORD_WIN_CACHE})
  else()
    set(VELCORD_WIN_CACHE $ENV{HOME}/.cache/velcord-win)
  endif()
endif()
set(VELCORD_WIN_CACHE ${VELCORD_WIN_CACHE} CACHE PATH "scripts/win-deps.sh's cache")
set(VELCORD_WIN_PREFIX ${VELCORD_WIN_CACHE}/prefix)
set(VELCORD_WIN_HDR ${VELCORD_WIN_CACHE}/hdr)

set(CMAKE_FIND_ROOT_PATH /usr/${VELCORD_MINGW_TRIPLE} ${VELCORD_WIN_PREFIX} ${VELCORD_WIN_HDR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Try-compiles (find_package(Threads) and the like) see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELCORD_WIN_CACHE)

# GCC's interprocedural register allocation lets a caller keep values in
# registers a callee is known not to touch; with COMDAT copies of one
# template compiled at different levels (the -O3 set) the linker may keep
# another copy than the one the caller was compiled against, which then
# clobbers them (seen as a crash in std::mt19937 under wine).
set(CMAKE_C_FLAGS_INIT "-fno-ipa-ra")
set(CMAKE_CXX_FLAGS_INIT "-fno-ipa-ra")
