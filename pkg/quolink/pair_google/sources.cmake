# Google-account pairing: the UKEY2 handshake, verification emoji, key derivation, the pairing steps.
target_sources(brindlex_quolink PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/emoji.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gaia_pairing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_derivation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairing_session.cpp)
