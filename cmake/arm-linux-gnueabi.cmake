# 32-bit ARM with soft floating point (Debian armel): g++-arm-linux-gnueabi,
# ARMv5 and later, so it runs on the ARMv6 boards (Raspberry Pi 1 and Zero)
# that armhf's ARMv7 code kills with SIGILL. It runs under qemu-arm as an
# ARM1176, the Raspberry Pi 1's core, so that an instruction newer than
# ARMv6 fails the tests as it would fail on the board.
set(CROSS_TRIPLE arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(CROSS_QEMU qemu-arm -cpu arm1176)
set(MCPROBE_DEB_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
