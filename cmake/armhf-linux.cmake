# Cross build for 32-bit ARM Linux (armhf) with Debian's cross compiler, linked statically so that
# the flash tool runs on a bare kernel with nothing but itself (the real-kernel test under QEMU).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PD_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${PD_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PD_ARM_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${PD_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
