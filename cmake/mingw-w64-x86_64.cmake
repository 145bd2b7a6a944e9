# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix-thread
# g++-mingw-w64-x86-64-posix), and runs what it builds under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread go into every executable, so that an .exe
# runs on a bare Windows with no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The build's own Wine prefix keeps runs apart from the user's ~/.wine and
# from other build directories; the first run creates it. Without Mono and
# Gecko, a new prefix asks nothing. wine_host.sh starts a program again
# where Wine failed to start it.
find_program(IMGFSROM_WINE wine)
if(IMGFSROM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_COMMAND};-E;env;WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;sh;${CMAKE_CURRENT_LIST_DIR}/wine_host.sh;${IMGFSROM_WINE}")
endif()
