# Further test-kit sources: target_sources(qvn_testkit PRIVATE ...)
target_sources(qvn_testkit PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fake_files.cpp
)
target_link_libraries(qvn_testkit PUBLIC PkgConfig::HTTPLIB)
