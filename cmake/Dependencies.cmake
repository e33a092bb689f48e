# Every dependency comes from a Debian package (scripts/install-deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(simdjson REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(FlatBuffers CONFIG REQUIRED)
find_package(GTest REQUIRED)
if(ZK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Debian's RE2 ships a pkg-config file but no CMake package.
# (gRPC's package may already have defined the target.)
if(NOT TARGET re2::re2)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  add_library(re2::re2 ALIAS PkgConfig::RE2)
endif()

# hiredis (for its command formatting and reply parsing) ships a pkg-config file only.
if(ZK_WITH_REDIS)
  pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
endif()

find_program(ZK_PROTOC protoc REQUIRED)
find_program(ZK_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(ZK_FLATC flatc REQUIRED)
