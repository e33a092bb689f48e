# Checks what the shipped Windows executable asks of the machine it runs on:
#   cmake -DOBJDUMP=<x86_64-w64-mingw32-objdump> -DBINARY=<file.exe> -P check_pe.cmake
# Fails unless the file is a 64-bit (PE32+) x86-64 console executable whose imports are all DLLs
# that every Windows has: no C++ runtime, winpthreads, OpenSSL or other library DLL beside it.

cmake_minimum_required(VERSION 3.25)

# Windows' own DLLs, in lower case. msvcrt.dll is the system's C runtime (mingw-w64's default).
set(system_dlls advapi32.dll bcrypt.dll crypt32.dll dbghelp.dll iphlpapi.dll kernel32.dll msvcrt.dll
    ntdll.dll ole32.dll psapi.dll secur32.dll shell32.dll user32.dll userenv.dll ws2_32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${BINARY} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${BINARY}: ${err}")
endif()

set(problems "")
if(NOT out MATCHES "file format pei-x86-64")
  list(APPEND problems "not an x86-64 PE file")
endif()
if(NOT out MATCHES "Magic[ \t]+020b")
  list(APPEND problems "not a PE32+ (64-bit) image")
endif()
if(NOT out MATCHES "Subsystem[ \t]+00000003")
  list(APPEND problems "not a console program (Grafana reads its standard output)")
endif()
if(out MATCHES "Characteristics 0x([0-9a-fA-F]+)")  # the file header's; 0x2000 marks a DLL
  math(EXPR dll "0x${CMAKE_MATCH_1} & 0x2000")
  if(NOT dll EQUAL 0)
    list(APPEND problems "a DLL, not an executable")
  endif()
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${out}")
if(NOT imports)
  list(APPEND problems "imports no DLL at all (kernel32.dll expected): not a mingw-w64 executable?")
endif()
set(names "")
foreach(line IN LISTS imports)
  string(REGEX REPLACE "DLL Name: " "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  list(APPEND names ${lower})
  if(NOT lower IN_LIST system_dlls)
    list(APPEND problems "needs ${name}, which Windows does not have")
  endif()
endforeach()

file(SIZE ${BINARY} size)
list(JOIN names ", " text)
message(STATUS "${BINARY}: x86-64 PE32+, ${size} bytes, imports ${text}")
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${BINARY}:\n  ${text}")
endif()
