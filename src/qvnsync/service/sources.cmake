# Sync service: updates on request (check, download, verification and the
# installer's start) with their platform seams.
target_sources(qvnsync PRIVATE
  service/updater.cpp
  platform/private_dir_posix.cpp
  platform/private_dir_win.cpp
  platform/spawn.cpp
  platform/spawn_linux.cpp
  platform/spawn_win.cpp
)
