# The receive side of quolink: stream framing, answer records, the dedup ring, requests to the phone.
target_sources(brindlex_quolink PRIVATE
  client_operations.cpp
  incoming_decode.cpp
  incoming_handler.cpp
  longpoll.cpp
  longpoll_framing.cpp
  longpoll_reader.cpp
  phone_link.cpp
  post_connect.cpp
  response_records.cpp
  session_handler.cpp
  update_dedup.cpp)
