# The receive side of quolink: stream framing, answer records, the dedup ring.
add_library(brindlex_quolink_incoming STATIC
  longpoll_framing.cpp
  response_records.cpp
  update_dedup.cpp)
target_include_directories(brindlex_quolink_incoming PUBLIC ${PROJECT_SOURCE_DIR}/pkg)
target_link_libraries(brindlex_quolink_incoming PUBLIC brindlex_quoproto)
