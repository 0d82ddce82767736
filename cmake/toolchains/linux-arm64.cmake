# linux-arm64 (AArch64) with Debian's crossbuild-essential-arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SERV_CROSS_TRIPLET aarch64-linux-gnu)
set(SERV_CROSS_QEMU qemu-aarch64-static)
set(SERV_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
