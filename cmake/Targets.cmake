# Helpers that keep each folder's build rule to one line.

function(zk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ZK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(ZK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZK_SANITIZE must be '', 'address' or 'thread'")
endif()

if(ZK_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZK_BUILD_FUZZ needs clang, for libFuzzer")
  endif()
  # Every library the targets link reports its coverage to libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libstdc++ 12 offers std::expected only when __cpp_concepts is 202002 (conditionally trivial
  # special members); clang 16 implements those but still announces 201907.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  # Our GCC-only diagnostic pragmas name warnings clang does not know.
  add_compile_options(-Wno-unknown-warning-option)
endif()

# Sources named *_linux.cc or *_windows.cc are built only for that system.
function(zk_system_sources var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_linux\\.cc$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_windows\\.cc$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# On Windows, drops the files and folders that ZK_LEFT_OUT_ON_WINDOWS names (paths from the top).
function(zk_drop_left_out var)
  if(WIN32)
    set(kept "")
    foreach(src IN LISTS ${var})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      set(drop FALSE)
      foreach(left_out IN LISTS ZK_LEFT_OUT_ON_WINDOWS)
        if(rel STREQUAL left_out OR rel MATCHES "^${left_out}/")
          set(drop TRUE)
        endif()
      endforeach()
      if(NOT drop)
        list(APPEND kept ${src})
      endif()
    endforeach()
    set(${var} ${kept} PARENT_SCOPE)
  endif()
endfunction()

# zk_library(name dir [PUBLIC deps...] [PRIVATE deps...]): one library from the .cc files of one folder
# and of its internal/ part, which only that library uses.
# A folder with no sources yet gives an interface library, so dependents still configure.
function(zk_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cc ${CMAKE_SOURCE_DIR}/${dir}/internal/*.cc)
  zk_system_sources(srcs)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    zk_warnings(${name})
    target_link_libraries(${name} ${ARGN})
    target_link_libraries(${name} PUBLIC Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    set(deps ${ARGN})
    list(FILTER deps EXCLUDE REGEX "^(PUBLIC|PRIVATE)$")
    target_link_libraries(${name} INTERFACE ${deps})
  endif()
endfunction()

# zk_test(name dir deps...): one GoogleTest binary from the *_test.cc files of one folder and its internal/.
function(zk_test name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cc ${CMAKE_SOURCE_DIR}/${dir}/internal/*.cc)
  zk_system_sources(srcs)
  zk_drop_left_out(srcs)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  zk_warnings(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  # Windows tests are listed under wine when ctest runs (scripts/test-static.sh windows starts it
  # first), so that building the tree never starts wine.
  set(discovery "")
  if(WIN32)
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${discovery} PROPERTIES TIMEOUT 300)
endfunction()

# zk_bench(name dir deps...): one Google Benchmark binary from the .cc files of one folder.
function(zk_bench name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  zk_warnings(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark benchmark::benchmark_main)
endfunction()
