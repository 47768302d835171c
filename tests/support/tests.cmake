# Tests of the shared test kit itself, and the stand-in as a program.
qvn_add_test(test_support
  support/fake_files_test.cpp
  support/raw_responder_test.cpp
)

add_executable(fake-files support/fake_files_main.cpp)
target_link_libraries(fake-files PRIVATE qvn_testkit)
