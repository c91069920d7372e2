# The receive side of quolink: stream framing, and what incoming handling builds on it.
add_library(brindlex_quolink_incoming STATIC
  longpoll_framing.cpp)
target_include_directories(brindlex_quolink_incoming PUBLIC ${PROJECT_SOURCE_DIR}/pkg)
