# linux-riscv64 (RV64GC) with Debian's g++-riscv64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(SERV_CROSS_TRIPLET riscv64-linux-gnu)
set(SERV_CROSS_QEMU qemu-riscv64-static)
set(SERV_DEBIAN_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
