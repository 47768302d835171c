# Tests of this area: qvn_add_test(test_<area> <sources>...)
# Updates: check, release records, download against a loopback server,
# installer start.
qvn_add_test(test_updater
  qvnsync/service/updater_check_test.cpp
  qvnsync/service/updater_verify_test.cpp
  qvnsync/service/updater_download_test.cpp
  qvnsync/service/installer_start_test.cpp
)
