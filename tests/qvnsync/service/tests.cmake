# Tests of this area: qvn_add_test(test_<area> <sources>...)
# The directory watcher on real inotify, and the service's use of it.
qvn_add_test(test_watch
  qvnsync/platform_dir_watcher_test.cpp
  qvnsync/service/watch_test.cpp
)

qvn_add_test(test_autostart
  qvnsync/service/autostart_test.cpp
)
