# The project's one rule for schema files.
#
# Every .proto file below the schema roots is compiled by one protoc run, so
# the paths the files register under are exactly their paths below a root
# (for example "api/identifier.proto"). The generated code forms one OBJECT
# library that executables link whole, so no schema file is dropped by the
# linker and every file registers at start-up.
#
# gRPC stubs are generated only for the files in KELTO_GRPC_SCHEMAS: the
# services the commands call. Other services are registered as descriptors.

set(KELTO_SCHEMA_ROOT ${PROJECT_SOURCE_DIR})
set(KELTO_THIRD_PARTY_SCHEMA_ROOT ${PROJECT_SOURCE_DIR}/third_party/proto)

set(KELTO_GRPC_SCHEMAS
  plinthwork/frontend/api/objects.proto
  plinthwork/frontend/api/query.proto
  plinthwork/frontend/api/rules.proto
  plinthwork/frontend/api/tags.proto
  plinthwork/frontend/api/auth.proto
  plinthwork/frontend/api/user.proto
  plinthwork/frontend/api/organizations.proto
  plinthwork/frontend/api/environments.proto
  lanternix/api/v202112/assets.proto
  intake/grpcintake/api/intake.proto
)

file(GLOB_RECURSE _kelto_own_protos CONFIGURE_DEPENDS
  RELATIVE ${KELTO_SCHEMA_ROOT}
  ${KELTO_SCHEMA_ROOT}/api/*.proto
  ${KELTO_SCHEMA_ROOT}/plinthwork/*.proto
  ${KELTO_SCHEMA_ROOT}/intake/*.proto
  ${KELTO_SCHEMA_ROOT}/kilnary/*.proto
  ${KELTO_SCHEMA_ROOT}/formats/*.proto
  ${KELTO_SCHEMA_ROOT}/lanternix/*.proto)
file(GLOB_RECURSE _kelto_third_party_protos CONFIGURE_DEPENDS
  RELATIVE ${KELTO_THIRD_PARTY_SCHEMA_ROOT}
  ${KELTO_THIRD_PARTY_SCHEMA_ROOT}/*.proto)

set(_kelto_all_protos ${_kelto_third_party_protos} ${_kelto_own_protos})
set(_kelto_abs_protos "")
set(_kelto_gen_srcs "")
set(_kelto_gen_hdrs "")
foreach(p ${_kelto_third_party_protos})
  list(APPEND _kelto_abs_protos ${KELTO_THIRD_PARTY_SCHEMA_ROOT}/${p})
endforeach()
foreach(p ${_kelto_own_protos})
  list(APPEND _kelto_abs_protos ${KELTO_SCHEMA_ROOT}/${p})
endforeach()
foreach(p ${_kelto_all_protos})
  string(REGEX REPLACE "\\.proto$" "" base ${p})
  list(APPEND _kelto_gen_srcs ${KELTO_GEN_DIR}/${base}.pb.cc)
  list(APPEND _kelto_gen_hdrs ${KELTO_GEN_DIR}/${base}.pb.h)
endforeach()

set(_kelto_grpc_protos "")
set(_kelto_grpc_srcs "")
foreach(p ${KELTO_GRPC_SCHEMAS})
  if(EXISTS ${KELTO_SCHEMA_ROOT}/${p})
    list(APPEND _kelto_grpc_protos ${p})
    string(REGEX REPLACE "\\.proto$" "" base ${p})
    list(APPEND _kelto_grpc_srcs ${KELTO_GEN_DIR}/${base}.grpc.pb.cc)
    list(APPEND _kelto_gen_hdrs ${KELTO_GEN_DIR}/${base}.grpc.pb.h)
  endif()
endforeach()

file(MAKE_DIRECTORY ${KELTO_GEN_DIR})
get_target_property(_kelto_grpc_plugin gRPC::grpc_cpp_plugin LOCATION)
set(_kelto_protoc_includes
  -I${KELTO_SCHEMA_ROOT} -I${KELTO_THIRD_PARTY_SCHEMA_ROOT} -I${Protobuf_INCLUDE_DIRS})

set(_kelto_grpc_command "")
if(_kelto_grpc_protos)
  set(_kelto_grpc_command
    COMMAND protobuf::protoc ${_kelto_protoc_includes}
            --grpc_out=${KELTO_GEN_DIR}
            --plugin=protoc-gen-grpc=${_kelto_grpc_plugin}
            ${_kelto_grpc_protos})
endif()

if(_kelto_all_protos)
  list(LENGTH _kelto_all_protos _kelto_proto_count)
  add_custom_command(
    OUTPUT ${_kelto_gen_srcs} ${_kelto_gen_hdrs} ${_kelto_grpc_srcs}
    COMMAND protobuf::protoc ${_kelto_protoc_includes}
            --cpp_out=${KELTO_GEN_DIR} ${_kelto_all_protos}
    ${_kelto_grpc_command}
    WORKING_DIRECTORY ${KELTO_SCHEMA_ROOT}
    DEPENDS ${_kelto_abs_protos}
    COMMENT "Generating code for ${_kelto_proto_count} schema files"
    VERBATIM)
endif()

add_library(kelto_schema_headers INTERFACE)
target_include_directories(kelto_schema_headers SYSTEM INTERFACE ${KELTO_GEN_DIR})
target_link_libraries(kelto_schema_headers INTERFACE
  protobuf::libprotobuf gRPC::grpc++ Threads::Threads)
add_custom_target(kelto_schema_gen DEPENDS ${_kelto_gen_srcs} ${_kelto_grpc_srcs})
add_dependencies(kelto_schema_headers kelto_schema_gen)

add_library(kelto_schema OBJECT ${_kelto_gen_srcs} ${_kelto_grpc_srcs})
target_include_directories(kelto_schema PUBLIC ${KELTO_GEN_DIR})
target_link_libraries(kelto_schema PUBLIC kelto_schema_headers)
# Generated code is not ours to warn about. It is large and not on any hot
# path, so it is built with light optimisation and no debug information to
# keep builds on small machines short.
#
# The options are set, not added to: the directory's options (such as the
# sanitizer flags of KELTO_SANITIZE) do not reach the generated code, so its
# objects are the same in every build directory and come from ccache.
set_property(TARGET kelto_schema PROPERTY COMPILE_OPTIONS -w -O1 -g0)
