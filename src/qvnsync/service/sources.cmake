# Sync service: the file-change watcher and start with the computer, with
# their platform seams.
target_sources(qvnsync PRIVATE
  service/watch.cpp
  service/autostart.cpp
  platform/dir_watcher_linux.cpp
  platform/dir_watcher_win.cpp
  platform/autostart.cpp
  platform/autostart_linux.cpp
  platform/autostart_win.cpp
)
