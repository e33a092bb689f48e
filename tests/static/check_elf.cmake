# Checks what a shipped executable asks of the machine it runs on:
#   cmake -DREADELF=<readelf> -DARCH=amd64|arm64|arm -DBINARY=<file> -P check_elf.cmake
# Fails unless the file is an executable of the target's architecture (and, for arm, the
# hard-float ABI) that is fully static: no program interpreter, no dynamic section, so no shared
# library and no particular C library (glibc or musl) is needed.

cmake_minimum_required(VERSION 3.25)

if(ARCH STREQUAL "amd64")
  set(class ELF64)
  set(machine "Advanced Micro Devices X86-64")
elseif(ARCH STREQUAL "arm64")
  set(class ELF64)
  set(machine "AArch64")
elseif(ARCH STREQUAL "arm")
  set(class ELF32)
  set(machine "ARM")
else()
  message(FATAL_ERROR "ARCH must be amd64, arm64 or arm")
endif()

execute_process(COMMAND ${READELF} --wide -h -l -d ${BINARY}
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
expect("Class:[ \t]+${class}" "an ${class} file")
expect("Machine:[ \t]+${machine}\n" "a ${machine} file")
expect("Type:[ \t]+EXEC " "a static (non-PIE) executable")
if(ARCH STREQUAL "arm")
  expect("Flags:[^\n]*hard-float ABI" "built for the hard-float ABI")
endif()

if(out MATCHES "program interpreter: ([^]\n]*)")
  list(APPEND problems "needs the program interpreter ${CMAKE_MATCH_1}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^\n]*\\]" needed "${out}")
if(needed)
  list(APPEND problems "needs shared libraries: ${needed}")
endif()
if(NOT out MATCHES "There is no dynamic section in this file")
  list(APPEND problems "has a dynamic section")
endif()

file(SIZE ${BINARY} size)
message(STATUS "${BINARY}: ${ARCH}, ${size} bytes, static")
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${BINARY}:\n  ${text}")
endif()
