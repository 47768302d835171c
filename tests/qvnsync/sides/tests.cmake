# Tests of this area: qvn_add_test(test_<area> <sources>...)
