# Builds the tree as fully static Linux executables for one target, with Debian's compilers,
# against the sysroot that scripts/build-static.sh prepares:
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-static.cmake -DZK_TARGET=arm64
#
# ZK_TARGET: amd64 (x86-64), arm64 (AArch64) or arm (ARMv7-A, VFPv3-D16, hard float).
# The sysroot holds Debian's -dev packages of that architecture with every library reduced to its
# static archive; each executable links all of them, the C++ runtime and the C library
# statically, so it has no program interpreter and needs no file of the machine it runs on.
# Code generators (protoc, grpc_cpp_plugin, flatc) are the build machine's own. Binaries for
# another architecture run on the build machine through qemu-user, which CMake uses for try_run,
# test discovery and ctest.
#
# Sysroot location: -DZK_SYSROOT=... or the environment variable of the same name; by default
# build-sysroot-<target>/root beside this tree.

if(NOT ZK_TARGET AND DEFINED ENV{ZK_TARGET})
  set(ZK_TARGET "$ENV{ZK_TARGET}")
endif()
if(ZK_TARGET STREQUAL "amd64")
  set(zk_triple x86_64-linux-gnu)
  set(zk_processor x86_64)
  set(zk_qemu "")
elseif(ZK_TARGET STREQUAL "arm64")
  set(zk_triple aarch64-linux-gnu)
  set(zk_processor aarch64)
  set(zk_qemu qemu-aarch64)
elseif(ZK_TARGET STREQUAL "arm")
  set(zk_triple arm-linux-gnueabihf)
  set(zk_processor arm)
  set(zk_qemu qemu-arm)
else()
  message(FATAL_ERROR "ZK_TARGET must be amd64, arm64 or arm (got '${ZK_TARGET}')")
endif()
set(ZK_TARGET "${ZK_TARGET}" CACHE STRING "static build target: amd64, arm64 or arm")

# Another architecture is a cross build; the build machine's own (amd64) is not, so that CMake
# runs its checks natively.
if(NOT zk_qemu STREQUAL "")
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${zk_processor})
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${zk_triple})
set(CMAKE_C_COMPILER ${zk_triple}-gcc)
set(CMAKE_CXX_COMPILER ${zk_triple}-g++)

if(NOT ZK_SYSROOT)
  if(DEFINED ENV{ZK_SYSROOT})
    set(ZK_SYSROOT "$ENV{ZK_SYSROOT}")
  else()
    get_filename_component(ZK_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-sysroot-${ZK_TARGET}/root" ABSOLUTE)
  endif()
endif()
set(ZK_SYSROOT "${ZK_SYSROOT}" CACHE PATH "sysroot prepared by scripts/build-static.sh")
if(NOT EXISTS "${ZK_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "no ${ZK_TARGET} sysroot at ${ZK_SYSROOT}: run scripts/build-static.sh ${ZK_TARGET}")
endif()
# try_compile projects re-read this file; hand them the same target and sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZK_TARGET ZK_SYSROOT)

set(CMAKE_SYSROOT "${ZK_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${ZK_SYSROOT}")
# Libraries, headers and packages come from the sysroot; programs (code generators) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the sysroot's .pc files, never the host's.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZK_SYSROOT}/usr/lib/${zk_triple}/pkgconfig:${ZK_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZK_SYSROOT}")

# Two notes that say nothing about our code and would bury real diagnostics: GCC's remark that
# ARM argument passing changed in GCC 7.1 (everything here is built by GCC 12), and simdjson's
# remark, at every include, that 32-bit targets get its portable kernel.
if(ZK_TARGET STREQUAL "arm")
  set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -DSIMDJSON_NO_PORTABILITY_WARNING")
endif()

# Everything, the C library included, goes into each executable: it runs on any Linux of its
# architecture, glibc- or musl-based, whatever libraries that system has. Host names still
# resolve through the C library's own "files" and "dns" lookups (/etc/hosts, /etc/resolv.conf).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Run target binaries on the build machine. Programs that a test starts itself cannot go through
# this; tests read ZK_TEST_EMULATOR (set by scripts/test-static.sh) for that.
if(NOT zk_qemu STREQUAL "")
  find_program(ZK_QEMU ${zk_qemu})
  if(ZK_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${ZK_QEMU};-L;${ZK_SYSROOT}")
  endif()
endif()
