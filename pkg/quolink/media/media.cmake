# Media transfer: the MIME tables, sealed uploads and streamed downloads, and the media headers.
target_sources(brindlex_quolink PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../util/media_headers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../client_media.cpp)
