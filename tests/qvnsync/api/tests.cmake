# Tests of this area: qvn_add_test(test_<area> <sources>...)
qvn_add_test(test_api
  qvnsync/api/files_api_test.cpp
  qvnsync/api/transfer_test.cpp
  qvnsync/api/proxy_test.cpp
  qvnsync/api/tls_trust_test.cpp
)
