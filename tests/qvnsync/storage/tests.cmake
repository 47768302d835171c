# Storage: settings document, token store, sync state.
qvn_add_test(test_storage
  qvnsync/storage/state_test.cpp
)
target_link_libraries(test_storage PRIVATE SQLite::SQLite3)
