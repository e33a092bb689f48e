# Checks what a shipped armhf executable asks of the device:
#   cmake -DREADELF=<arm-linux-gnueabihf-readelf> -DBINARY=<file> -P check_elf.cmake
# Fails unless the file is a 32-bit ARM hard-float executable for Debian's loader, its dynamic
# entries name only glibc, it carries no run path (which would point into the build machine),
# it needs no shared C++ runtime, and every glibc symbol version it needs exists in glibc 2.36
# (Debian 12, Raspberry Pi OS 12).

cmake_minimum_required(VERSION 3.25)

set(allowed libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 libresolv.so.2 ld-linux-armhf.so.3)
set(max_glibc 2.36)

execute_process(COMMAND ${READELF} --wide -h -l -d -V ${BINARY}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${BINARY}: ${err}")
endif()

set(problems "")
function(expect pattern what)
  if(NOT out MATCHES "${pattern}")
    list(APPEND problems "not ${what}")
    set(problems "${problems}" PARENT_SCOPE)
  endif()
endfunction()
expect("Class:[ \t]+ELF32" "a 32-bit ELF file")
expect("Machine:[ \t]+ARM\n" "an ARM file")
expect("Flags:[^\n]*hard-float ABI" "built for the hard-float ABI")
expect("program interpreter: /lib/ld-linux-armhf\\.so\\.3\\]" "using Debian's armhf loader")

string(REGEX MATCHALL "Shared library: \\[[^\n]*\\]" needed_lines "${out}")
set(needed "")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" lib "${line}")
  list(APPEND needed ${lib})
  if(NOT lib IN_LIST allowed)
    list(APPEND problems "needs ${lib}, which is no part of glibc")
  endif()
endforeach()

if(out MATCHES "\\((RPATH|RUNPATH)\\)[^\n]*")
  list(APPEND problems "carries a run path: ${CMAKE_MATCH_0}")
endif()
if(out MATCHES "Name: (GLIBCXX|CXXABI|GCC)_[0-9.]+")
  list(APPEND problems "needs the shared C++ runtime (${CMAKE_MATCH_0})")
endif()

string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" glibc_needs "${out}")
set(newest 0)
foreach(item IN LISTS glibc_needs)
  string(REPLACE "Name: GLIBC_" "" version "${item}")
  if(version VERSION_GREATER newest)
    set(newest ${version})
  endif()
endforeach()
if(newest VERSION_GREATER max_glibc)
  list(APPEND problems "needs glibc ${newest}, newer than ${max_glibc}")
endif()

file(SIZE ${BINARY} size)
message(STATUS "${BINARY}: ${size} bytes; needs ${needed}; newest glibc symbol version ${newest}")
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${BINARY}:\n  ${text}")
endif()
