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
