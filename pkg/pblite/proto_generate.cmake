# brindlex_proto_library(NAME n ROOT dir PROTOS rel/path.proto ... [LIBS ...])
# Generates C++ for schema files at build time into <build>/gen, keeping each file's path relative to
# ROOT, so "quoproto/rpc.proto" under ROOT=pkg becomes the header "quoproto/rpc.pb.h".
# The generated code is compiled without our warning flags (it is not ours to fix) and its include
# directory is SYSTEM, so consumers building with -Werror are not tripped by protoc's output.
include_guard(GLOBAL)

function(brindlex_proto_library)
  cmake_parse_arguments(P "" "NAME;ROOT" "PROTOS;LIBS" ${ARGN})
  set(BRINDLEX_PROTO_GEN_DIR ${PROJECT_BINARY_DIR}/gen)
  # The schema root, under which imports resolve across libraries.
  set(BRINDLEX_PROTO_ROOTS ${PROJECT_SOURCE_DIR}/pkg)
  set(sources)
  set(import_args)
  foreach(root ${BRINDLEX_PROTO_ROOTS})
    list(APPEND import_args -I ${root})
  endforeach()
  foreach(proto ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
    set(cc ${BRINDLEX_PROTO_GEN_DIR}/${stem}.pb.cc)
    set(h ${BRINDLEX_PROTO_GEN_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${BRINDLEX_PROTO_GEN_DIR}
      COMMAND protobuf::protoc ${import_args} --cpp_out=${BRINDLEX_PROTO_GEN_DIR} ${proto}
      WORKING_DIRECTORY ${P_ROOT}
      DEPENDS ${P_ROOT}/${proto} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND sources ${cc})
  endforeach()
  add_library(${P_NAME} STATIC ${sources})
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(${P_NAME} SYSTEM PUBLIC ${BRINDLEX_PROTO_GEN_DIR})
  target_link_libraries(${P_NAME} PUBLIC protobuf::libprotobuf ${P_LIBS})
endfunction()
