# Sync service: the service object with its loop and rounds; updates on request (check, download, verification and the
# installer's start), the file-change watcher and start with the computer,
# with their platform seams.
target_sources(qvnsync PRIVATE
  service/sync_service.cpp
  service/updater.cpp
  service/watch.cpp
  service/autostart.cpp
  platform/private_dir_posix.cpp
  platform/private_dir_win.cpp
  platform/spawn.cpp
  platform/spawn_linux.cpp
  platform/spawn_win.cpp
  platform/dir_watcher_linux.cpp
  platform/dir_watcher_win.cpp
  platform/autostart.cpp
  platform/autostart_linux.cpp
  platform/autostart_win.cpp
)
