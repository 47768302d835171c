# Tests of the shared test kit itself.
qvn_add_test(test_support
  support/fake_files_test.cpp
)
