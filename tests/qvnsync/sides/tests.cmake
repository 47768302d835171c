# Tests of this area: qvn_add_test(test_<area> <sources>...)
qvn_add_test(test_sides
  qvnsync/sides/entries_test.cpp
  qvnsync/sides/names_test.cpp
  qvnsync/sides/disk_side_test.cpp
  qvnsync/sides/nas_side_test.cpp
  qvnsync/sides/platform_fs_test.cpp
)

# The cloud tree and cloud side, against the file-service stand-in, and the
# side contract and the write fault seams, over all three sides.
qvn_add_test(test_cloud
  qvnsync/sides/cloud_tree_test.cpp
  qvnsync/sides/cloud_side_test.cpp
  qvnsync/sides/side_contract_test.cpp
  qvnsync/sides/write_seams_test.cpp
)
