# Shared by the cross toolchain files beside it: a Linux target built with
# one of Debian's cross compilers (packages crossbuild-essential-<arch> or
# g++-<triplet>), whose C library and headers live in /usr/<triplet>.
# The including file sets SERV_CROSS_TRIPLET, SERV_CROSS_QEMU (the user-mode
# emulator that runs the target's programs here), SERV_DEBIAN_ARCH and
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SERV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SERV_CROSS_TRIPLET}-g++)
# The target's own binutils: install -s, CPack and the archive strip with it.
set(CMAKE_STRIP /usr/bin/${SERV_CROSS_TRIPLET}-strip CACHE FILEPATH "The target's strip")

# Libraries, headers and CMake packages come from the target's directory (and
# from SERV_CROSS_PREFIX, where a test build keeps the GoogleTest it built for
# the target); programs run during the build are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${SERV_CROSS_TRIPLET} ${SERV_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's programs run under the emulator, called explicitly (no binfmt
# handler is involved), with the cross C library as the root of the dynamic
# loader's search: gtest_discover_tests lists tests this way, and ctest runs
# them.
set(CMAKE_CROSSCOMPILING_EMULATOR ${SERV_CROSS_QEMU} -L /usr/${SERV_CROSS_TRIPLET})
