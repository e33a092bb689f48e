# Cross-compiles the tree for 32-bit ARM Linux (Debian armhf: ARMv7-A, VFPv3-D16, hard float) with
# Debian's arm-linux-gnueabihf toolchain, against the sysroot that scripts/build-arm.sh prepares.
#
#   cmake -S . -B build-arm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# The sysroot holds Debian's armhf -dev packages with every third-party library reduced to its
# static archive, so each executable links our dependencies, libstdc++ and libgcc statically and
# needs only glibc on the device. Code generators (protoc, grpc_cpp_plugin, flatc) are the build
# machine's own. Binaries run on the build machine through qemu-arm, which CMake uses for try_run,
# test discovery and ctest.
#
# Sysroot location: -DZK_ARM_SYSROOT=... or the environment variable of the same name; by default
# build-arm-sysroot/root beside this tree.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

if(NOT ZK_ARM_SYSROOT)
  if(DEFINED ENV{ZK_ARM_SYSROOT})
    set(ZK_ARM_SYSROOT "$ENV{ZK_ARM_SYSROOT}")
  else()
    get_filename_component(ZK_ARM_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-arm-sysroot/root" ABSOLUTE)
  endif()
endif()
set(ZK_ARM_SYSROOT "${ZK_ARM_SYSROOT}" CACHE PATH "armhf sysroot prepared by scripts/build-arm.sh")
if(NOT EXISTS "${ZK_ARM_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "no armhf sysroot at ${ZK_ARM_SYSROOT}: run scripts/build-arm.sh")
endif()
# try_compile projects re-read this file; hand them the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZK_ARM_SYSROOT)

set(CMAKE_SYSROOT "${ZK_ARM_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${ZK_ARM_SYSROOT}")
# Libraries, headers and packages come from the sysroot; programs (code generators) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the sysroot's .pc files, never the host's.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZK_ARM_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${ZK_ARM_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZK_ARM_SYSROOT}")

# Two notes that say nothing about our code and would bury real diagnostics: GCC's remark that
# ARM argument passing changed in GCC 7.1 (everything here is built by GCC 12), and simdjson's
# remark, at every include, that 32-bit targets get its portable kernel.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -DSIMDJSON_NO_PORTABILITY_WARNING")

# The C++ runtime goes into each binary: the device needs no particular libstdc++ version.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")

# Run target binaries on the build machine. Programs that a test starts itself cannot go through
# this; tests read ZK_TEST_EMULATOR (set by scripts/test-arm.sh) for that.
find_program(ZK_QEMU_ARM qemu-arm)
if(ZK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZK_QEMU_ARM};-L;${ZK_ARM_SYSROOT}")
endif()
