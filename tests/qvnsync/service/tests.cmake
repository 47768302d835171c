# Tests of this area: qvn_add_test(test_<area> <sources>...)
# Updates: check, release records, download against a loopback server,
# installer start.
qvn_add_test(test_updater
  qvnsync/service/updater_check_test.cpp
  qvnsync/service/updater_verify_test.cpp
  qvnsync/service/updater_download_test.cpp
  qvnsync/service/installer_start_test.cpp
)

# The directory watcher on real inotify, and the service's use of it.
qvn_add_test(test_watch
  qvnsync/platform_dir_watcher_test.cpp
  qvnsync/service/watch_test.cpp
)

qvn_add_test(test_autostart
  qvnsync/service/autostart_test.cpp
)

# The sync service: its round and controls and the pause window (scripted
# runs, virtual time), its loop in virtual time, and its thread with the
# real clock, ending with a whole service over a real link.
qvn_add_test(test_service
  qvnsync/service/sync_round_test.cpp
  qvnsync/service/sync_loop_test.cpp
  qvnsync/service/sync_threads_test.cpp
)
target_link_libraries(test_service PRIVATE SQLite::SQLite3)
