# linux-armhf (32-bit ARMv7 with hardware floating point) with Debian's
# crossbuild-essential-armhf. The project's CMakeLists.txt builds every
# 32-bit target with 64-bit time_t and file offsets.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(SERV_CROSS_TRIPLET arm-linux-gnueabihf)
set(SERV_CROSS_QEMU qemu-arm-static)
set(SERV_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
