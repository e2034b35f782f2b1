# Settings of the Windows build (cmake/mingw-w64.cmake, the windows preset):
# the libraries scripts/win-deps.sh cross-built, linked statically so that
# the programs need only the system's DLLs.
if(NOT DEFINED VELCORD_WIN_PREFIX OR NOT EXISTS ${VELCORD_WIN_PREFIX}/include/openssl/ssl.h)
  message(FATAL_ERROR "The Windows libraries are missing: run scripts/win-deps.sh "
                      "(configure with cmake --preset windows, which uses cmake/mingw-w64.cmake)")
endif()

# Windows 10 API; no min/max macros; ncursesw linked in, not from a DLL,
# with its wide functions (which glibc's _GNU_SOURCE turns on on Linux);
# mingw's C99 printf family (%zu, %lld: base/error.h) and its localtime_r and
# gmtime_r.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX NCURSES_STATIC
                        NCURSES_WIDECHAR=1 __USE_MINGW_ANSI_STDIO=1 _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
add_link_options(-static -static-libgcc -static-libstdc++)

set(OPENSSL_ROOT_DIR ${VELCORD_WIN_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
# ncursesw installed its headers under their plain names (curses.h).
set(CURSES_INCLUDE_PATH ${VELCORD_WIN_PREFIX}/include)

# Header-only packages through the private folder of links: their Linux
# config files would name /usr/include.
foreach(t nlohmann_json::nlohmann_json Boost::headers)
  add_library(${t} INTERFACE IMPORTED)
  set_target_properties(${t} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VELCORD_WIN_HDR})
endforeach()

# What the sockets, the adapter list, the service control manager, the
# security descriptors, profile folders and OpenSSL's entropy and
# certificate store use.
set(VELCORD_WIN_SYSTEM_LIBS ws2_32 mswsock iphlpapi advapi32 userenv crypt32 bcrypt secur32 shell32
                            ole32 user32)
