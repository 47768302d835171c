# Sync sides: name rules, local folder, NAS, the service's records, cloud
# tree and cloud side.
target_sources(qvnsync PRIVATE
  sides/names.cpp
  sides/disk_side.cpp
  sides/nas_side.cpp
  sides/records.cpp
  sides/cloud_tree.cpp
  sides/cloud_side.cpp
  platform/trash_linux.cpp
  platform/trash_win.cpp
)
