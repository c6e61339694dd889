# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model).
#
# Everything is linked statically (libgcc, libstdc++, winpthread), so the executables need no
# run-time library beside them. Tests run under Wine through cmake/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PD_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${PD_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PD_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${PD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test executables are started through Wine (a prefix of this build tree, made by the first
# test of each run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
