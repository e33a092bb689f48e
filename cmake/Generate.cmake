# Code generated from our own schemas in proto/: gRPC/protobuf for the host protocol,
# flatbuffers for the Arrow IPC metadata. Generated files live in the build tree only.

set(ZK_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${ZK_GEN_DIR})

file(GLOB zk_protos CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/proto/*.proto)
set(proto_srcs "")
foreach(proto IN LISTS zk_protos)
  get_filename_component(base ${proto} NAME_WE)
  set(out ${ZK_GEN_DIR}/${base}.pb.cc ${ZK_GEN_DIR}/${base}.pb.h
          ${ZK_GEN_DIR}/${base}.grpc.pb.cc ${ZK_GEN_DIR}/${base}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${ZK_PROTOC} --proto_path=${CMAKE_SOURCE_DIR}/proto
            --cpp_out=${ZK_GEN_DIR} --grpc_out=${ZK_GEN_DIR}
            --plugin=protoc-gen-grpc=${ZK_GRPC_CPP_PLUGIN} ${proto}
    DEPENDS ${proto}
    COMMENT "Generating C++ from ${base}.proto")
  list(APPEND proto_srcs ${ZK_GEN_DIR}/${base}.pb.cc ${ZK_GEN_DIR}/${base}.grpc.pb.cc)
endforeach()
if(proto_srcs)
  add_library(proto_gen STATIC ${proto_srcs})
  target_include_directories(proto_gen SYSTEM PUBLIC ${ZK_GEN_DIR})
  target_link_libraries(proto_gen PUBLIC protobuf::libprotobuf gRPC::grpc++)
else()
  add_library(proto_gen INTERFACE)
endif()

file(GLOB zk_fbs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/proto/*.fbs)
set(fbs_headers "")
foreach(fbs IN LISTS zk_fbs)
  get_filename_component(base ${fbs} NAME_WE)
  add_custom_command(
    OUTPUT ${ZK_GEN_DIR}/${base}_generated.h
    COMMAND ${ZK_FLATC} --cpp --scoped-enums -o ${ZK_GEN_DIR} -I ${CMAKE_SOURCE_DIR}/proto ${fbs}
    DEPENDS ${zk_fbs}
    COMMENT "Generating C++ from ${base}.fbs")
  list(APPEND fbs_headers ${ZK_GEN_DIR}/${base}_generated.h)
endforeach()
add_custom_target(arrow_fbs_gen DEPENDS ${fbs_headers})
add_library(arrow_fbs INTERFACE)
add_dependencies(arrow_fbs arrow_fbs_gen)
target_include_directories(arrow_fbs SYSTEM INTERFACE ${ZK_GEN_DIR})
target_link_libraries(arrow_fbs INTERFACE flatbuffers::flatbuffers)
