/*
 * Checks where the data folder lies, how the computer name is derived and what a few product
 * constants hold. The table tests pass made-up environments, homes and host names to data_dir_for
 * and computer_name_from, so one machine can check the rules of several systems. The other tests
 * call data_dir and computer_name, which read the real process environment, and so set variables
 * first. The last test instead relies on the environment the process was started with.
 */
#include "qvnsync/paths.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "qvnsync/product.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qvn {
namespace {

// The lookup holds its own copy of the map, so it outlives the argument. A missing name gives
// nullopt and an empty entry gives "", which the Windows rows need: without APPDATA the path falls
// back to the home folder, with an empty one it is the relative Quilvane/Veltry.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A non-empty QVNSYNC_HOME wins and is used as written, even when relative. An empty one counts as
// unset, as does an empty XDG_CONFIG_HOME, and the Mac row ignores XDG_CONFIG_HOME altogether.
TEST(DataDir, FolderRules) {
  const fs::path home = "/home/ann";
  struct Case {
    std::map<std::string, std::string> env;
    SystemKind kind;
    fs::path want;
  } cases[] = {
      {{{"QVNSYNC_HOME", "/data/q"}}, SystemKind::Other, "/data/q"},
      {{{"QVNSYNC_HOME", "rel/dir"}}, SystemKind::Windows, "rel/dir"},
      {{{"QVNSYNC_HOME", "~/x"}}, SystemKind::Other, "~/x"},  // no ~ expansion
      {{{"QVNSYNC_HOME", ""}}, SystemKind::Other, "/home/ann/.config/quilvane-veltry"},
      {{}, SystemKind::Other, "/home/ann/.config/quilvane-veltry"},
      {{{"XDG_CONFIG_HOME", "/cfg"}}, SystemKind::Other, "/cfg/quilvane-veltry"},
      {{{"XDG_CONFIG_HOME", ""}}, SystemKind::Other, "/home/ann/.config/quilvane-veltry"},
      {{{"APPDATA", "C:/Users/ann/AppData/Roaming"}}, SystemKind::Windows,
       "C:/Users/ann/AppData/Roaming/Quilvane/Veltry"},
      {{}, SystemKind::Windows, "/home/ann/AppData/Roaming/Quilvane/Veltry"},
      {{{"APPDATA", ""}}, SystemKind::Windows, "Quilvane/Veltry"},
      {{{"XDG_CONFIG_HOME", "/cfg"}}, SystemKind::Mac,
       "/home/ann/Library/Application Support/Quilvane/Veltry"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(data_dir_for(env_of(c.env), c.kind, home), c.want) << c.want;
}

TEST(DataDir, CreatedOnEveryCallAndFileInTheWayRaises) {
  test::TempDir tmp;
  test::ScopedEnv env("QVNSYNC_HOME", tmp / "a/b/data");
  EXPECT_EQ(data_dir(), tmp / "a/b/data");
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/data"));
  // Removing the whole chain shows that the next call makes the folders again instead of relying
  // on the first call's work.
  fs::remove_all(tmp / "a");
  EXPECT_EQ(data_dir(), tmp / "a/b/data");
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/data"));

  // A plain file blocks the path in two ways: first as the data folder itself, then as its parent.
  test::write_file(tmp / "file", "x");
  test::ScopedEnv env2("QVNSYNC_HOME", tmp / "file");
  EXPECT_THROW(data_dir(), fs::filesystem_error);
  test::ScopedEnv env3("QVNSYNC_HOME", tmp / "file/sub");
  EXPECT_THROW(data_dir(), fs::filesystem_error);
}

// The threads race to make the same three levels, so finding a folder that another thread has just
// made must not count as a failure.
TEST(DataDir, ConcurrentCallsAllSucceed) {
  test::TempDir tmp;
  test::ScopedEnv env("QVNSYNC_HOME", tmp / "x/y/z");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // An exception leaving a thread would end the whole process, so only a wrong path shows up
      // as a count below 8 * 50 = 400.
      for (int k = 0; k < 50; ++k)
        if (data_dir() == tmp / "x/y/z") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
}

// An empty variable gives way to the host name, and "Computer" stands in only when both are empty.
// The chosen name ends at its first dot and is then limited to 60 characters. In the last row 59
// letters and one replacement character make exactly 60, so nothing is cut.
TEST(ComputerName, Rules) {
  const std::string seventy(70, 'n');
  struct Case {
    std::optional<std::string> env;
    std::string host;
    std::string want;
  } cases[] = {
      {"DESKTOP-1", "host", "DESKTOP-1"},
      {std::nullopt, "box.example.org", "box"},
      {"", "box", "box"},
      {"pc.corp.example", "", "pc"},
      {seventy, "", std::string(60, 'n')},
      {".hidden", "host", ""},  // chosen first, cut after
      {std::nullopt, "", "Computer"},
      {"", "", "Computer"},
      // 61 two-byte characters: the cut counts characters, not bytes.
      {[] { std::string s; for (int i = 0; i < 61; ++i) s += "\xc3\xa9"; return s; }(),
       "", [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xc3\xa9"; return s; }()},
      // Bytes that are not UTF-8 become U+FFFD before the cut, so the name
      // can always go into the sign-in request's JSON.
      {"PC\xff\xfe-1", "", "PC\xef\xbf\xbd\xef\xbf\xbd-1"},
      {std::string(59, 'n') + "\xc3", "", std::string(59, 'n') + "\xef\xbf\xbd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(computer_name_from(c.env, c.host), c.want) << c.want;
}

TEST(ComputerName, ReadsTheEnvironmentOnEverySystem) {
  test::ScopedEnv env("COMPUTERNAME", "TESTPC.lan");
  EXPECT_EQ(qvn::computer_name(), "TESTPC");
  test::ScopedEnv env2("COMPUTERNAME", nullptr);
  // The fallback depends on the machine running the test, so only a non-empty result can be
  // expected.
  EXPECT_FALSE(computer_name().empty());
#ifdef _WIN32
  EXPECT_EQ(platform_name(), "windows");
#else
  EXPECT_EQ(platform_name(), "linux");
#endif
}

TEST(Product, Constants) {
  EXPECT_STREQ(APP_NAME, "Quilvane Veltry");
  EXPECT_EQ(user_agent(), "Quilvane Veltry 1.0.0");
  // Read once at load: a later change of the environment has no effect.
  std::string before = UPDATE_URL();
  test::ScopedEnv env("QVNSYNC_UPDATE_URL", "https://elsewhere.example");
  EXPECT_EQ(UPDATE_URL(), before);
}

}  // namespace
}  // namespace qvn

// Every test process runs in a home of its own, so cases that ctest runs
// at once never share a data folder or touch the real home.
TEST(TestSandbox, EachProcessHasItsOwnHomeAndDataFolder) {
  const char* home = std::getenv("HOME");
  // Stops the test on a missing HOME, because the next line builds a std::string from the pointer,
  // which must not be null.
  ASSERT_NE(home, nullptr);
  EXPECT_NE(std::string(home).find("qvn-home-"), std::string::npos);
  // None of the default folder rules ends in "data", so this path has to come from QVNSYNC_HOME.
  EXPECT_EQ(qvn::data_dir(), std::filesystem::path(home) / "data");
  EXPECT_STREQ(std::getenv("TZ"), "UTC");
  EXPECT_EQ(qvn::computer_name(), "TESTPC");
}
