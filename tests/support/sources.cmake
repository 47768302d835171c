# Further test-kit sources: target_sources(qvn_testkit PRIVATE ...)
# The file-service stand-in, the raw-socket responder, a CONNECT proxy, a
# throw-away certificate authority for TLS tests, a kit per sync side, the
# write fault seams' driver and the watcher of a started program.
target_sources(qvn_testkit PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fake_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_files_envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_cert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/side_kits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_faults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loopback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connect_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw_responder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child.cpp
)
target_link_libraries(qvn_testkit PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
