# QR-code pairing: the QR text, registration, pair events, relay revocation.
target_sources(brindlex_quolink PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qr_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qr_pairing.cpp)
