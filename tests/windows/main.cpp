// The test program's entry. Started as `platform_tests.exe --write-args
// FILE ARG...` it only writes the arguments it was given, as Windows split
// them, to FILE (UTF-8, one per line) and ends: the tests of starting
// programs start it so.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qvnsync/platform/win_text.h"

int main(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (n >= 3 && std::wstring(wargv[1]) == L"--write-args") {
    std::ofstream out(std::filesystem::path(std::wstring(wargv[2]) + L".part"), std::ios::binary);
    for (int i = 3; i < n; ++i) out << qvn::platform::to_utf8(wargv[i]) << '\n';
    out.close();
    MoveFileExW((std::wstring(wargv[2]) + L".part").c_str(), wargv[2], 0);
    return 0;
  }
  LocalFree(wargv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
