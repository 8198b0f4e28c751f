# 32-bit ARMv7 with hardware floating point (Debian armhf):
# g++-arm-linux-gnueabihf, run under qemu-arm as a Cortex-A7, the oldest
# core Debian's armhf is built for.
set(CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CROSS_QEMU qemu-arm -cpu cortex-a7)
set(MCPROBE_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
