# The part every Linux cross build shares; each toolchain file sets
# CROSS_TRIPLE (the Debian cross compiler's prefix), CMAKE_SYSTEM_PROCESSOR,
# CROSS_QEMU (qemu-user's program and options for the target) and
# MCPROBE_DEB_ARCH (the Debian architecture its package is for), then
# includes this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# -L lets a dynamic build find the target's C library; a static one needs
# none. CTest runs the target's programs through it too.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU} -L /usr/${CROSS_TRIPLE})
