# The receive side of quolink: stream framing, answer records, the dedup ring, requests to the phone.
target_sources(brindlex_quolink PRIVATE
  longpoll_framing.cpp
  response_records.cpp
  session_handler.cpp
  update_dedup.cpp)
