# Builds the tree as static Windows x86-64 executables with Debian's mingw-w64 GCC (posix threads,
# which std::thread and gRPC need), against the sysroot that scripts/build-static.sh windows
# prepares:
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-windows.cmake
#
# The sysroot holds the dependencies cross-built from Debian 12's source packages as static
# archives; each executable links them, libstdc++, libgcc and winpthreads statically, so it needs
# only the DLLs every Windows has (kernel32, ws2_32, crypt32, ...). Code generators are the build
# machine's own. Binaries run on the build machine through wine (scripts/lib/wine-run.sh), which
# CMake uses for test discovery and ctest.
#
# Sysroot location: -DZK_SYSROOT=... or the environment variable of the same name; by default
# build-sysroot-windows/root beside this tree.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(ZK_TARGET windows CACHE STRING "static build target")
set(zk_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${zk_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${zk_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${zk_triple}-windres)

if(NOT ZK_SYSROOT)
  if(DEFINED ENV{ZK_SYSROOT})
    set(ZK_SYSROOT "$ENV{ZK_SYSROOT}")
  else()
    get_filename_component(ZK_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-sysroot-windows/root" ABSOLUTE)
  endif()
endif()
set(ZK_SYSROOT "${ZK_SYSROOT}" CACHE PATH "sysroot prepared by scripts/build-static.sh windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZK_TARGET ZK_SYSROOT)

# The compiler's own Windows headers and import libraries stay where mingw-w64 put them; the
# dependencies come from the sysroot, which is also where they are installed while it is built.
set(CMAKE_FIND_ROOT_PATH "${ZK_SYSROOT}")
set(CMAKE_PREFIX_PATH "${ZK_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Import libraries (.dll.a) would make an executable need DLLs beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${ZK_SYSROOT}/lib/pkgconfig:${ZK_SYSROOT}/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 and later (what Grafana itself supports); the static archives need the static flag
# on their headers' declarations.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DCURL_STATICLIB -DCARES_STATICLIB")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DCURL_STATICLIB -DCARES_STATICLIB")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(ZK_WINE_RUN wine-run.sh PATHS "${CMAKE_CURRENT_LIST_DIR}/../scripts/lib" NO_DEFAULT_PATH)
if(ZK_WINE_RUN)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZK_WINE_RUN}")
endif()
