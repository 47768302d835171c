// Start with the computer: the two command-line formats as tables, and the
// Linux desktop entry written and removed in a temporary XDG_CONFIG_HOME.
#include "qvnsync/service/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "qvnsync/platform/autostart.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qvn::test {
namespace {

using Parts = std::vector<std::string>;

TEST(RunCommandLine, QuotesThePartsWithABlankAndNothingElse) {
  struct Case {
    Parts parts;
    std::string line;
  } cases[] = {
      {{R"(C:\Program Files\Quilvane\veltry.exe)", "--tray"},
       R"("C:\Program Files\Quilvane\veltry.exe" --tray)"},
      {{R"(C:\Apps\veltry.exe)", "--tray"}, R"(C:\Apps\veltry.exe --tray)"},
      {{"C:\\Apps\\tab\there.exe", "--tray"}, "C:\\Apps\\tab\there.exe --tray"},  // a tab is no blank
      {{R"(C:\My "Apps"\v.exe)", "--tray"}, R"("C:\My "Apps"\v.exe" --tray)"},   // nothing escaped
      {{R"(C:\Python\python.exe)", R"(C:\My Code\main.py)", "--tray"},
       R"(C:\Python\python.exe "C:\My Code\main.py" --tray)"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::run_command_line(c.parts), c.line);
}

// What each argument becomes in the file, after "Exec=". Readers undo the
// string escape (\\ -> \) first and the quoting second.
TEST(DesktopExec, QuotesReservedCharactersEscapesInsideQuotesAndDoublesPercent) {
  // The in_file texts carry both layers. Quoting puts a backslash before a quote, backtick, dollar
  // or backslash, then the string escape doubles each backslash: a$b becomes a\$b and then a\\$b,
  // and a\b becomes a\\b and then a\\\\b. A percent sign is doubled with or without quotes. An
  // empty argument turns into a pair of quotes, as it would otherwise vanish from the line.
  struct Case {
    std::string arg;
    std::string in_file;
  } cases[] = {
      {"/usr/bin/veltry", "/usr/bin/veltry"},
      {"/opt/Café/veltry", "/opt/Café/veltry"},
      {"/opt/My App/veltry", R"("/opt/My App/veltry")"},
      {"/opt/it's/v", R"("/opt/it's/v")"},
      {"/opt/~a;b&c|d<e>f*g?h#i(j)/v", R"("/opt/~a;b&c|d<e>f*g?h#i(j)/v")"},
      {"/opt/a$b/v", R"("/opt/a\\$b/v")"},
      {"/opt/a`b/v", R"("/opt/a\\`b/v")"},
      {R"(/opt/a"b/v)", R"("/opt/a\\"b/v")"},
      {R"(/opt/a\b/v)", R"("/opt/a\\\\b/v")"},
      {"/opt/100%/v", "/opt/100%%/v"},
      {"/opt/5% off/v", R"("/opt/5%% off/v")"},
      {"/opt/a=b/v", "/opt/a=b/v"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::desktop_exec({c.arg, "--tray"}), c.in_file + " --tray") << c.arg;
  }
}

TEST(DesktopExec, RefusesWhatNoEntryCanHold) {
  // Control characters, DEL among them, and bytes that are not UTF-8 are refused with an exception
  // instead of being escaped; \xff can't occur anywhere in UTF-8 text.
  for (std::string bad : {"/opt/a\nb", "/opt/a\tb", "/opt/a\rb", "/opt/\x1b[0m", "/opt/a\x7f",
                          "/opt/\xff\xfe"})
    EXPECT_THROW(platform::desktop_exec({bad, "--tray"}), std::invalid_argument) << bad;
}

#ifndef _WIN32  // the Linux desktop entry; the Run value is WinAutostart in tests/windows
// Members are built in the order they stand: tmp has to exist before xdg points the variable at
// it, and xdg ends before the folder does. The entry member is just a path; nothing is created
// there until a test does it.
class LinuxEntryTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp.path()};
  fs::path entry = tmp / "autostart" / "QuilvaneVeltry.desktop";
};

TEST_F(LinuxEntryTest, WritingTwiceGivesTheSameEntryAndRemovingIsIdempotent) {
  const Parts exe = autostart::_exe();
  // A hard stop, because the next two checks index both elements.
  ASSERT_EQ(exe.size(), 2u);
  EXPECT_EQ(fs::path(exe[0]), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(exe[1], "--tray");

  autostart::set_enabled(true);
  const std::string first = read_file(entry);
  // The Exec line is computed from the running test binary, so the comparison holds wherever that
  // binary lies and whatever quoting its path needs.
  EXPECT_EQ(first, "[Desktop Entry]\n"
                   "Type=Application\n"
                   "Name=Quilvane Veltry\n"
                   "Exec=" + platform::desktop_exec(exe) + "\n"
                   "Terminal=false\n"
                   "X-GNOME-Autostart-enabled=true\n");
  autostart::set_enabled(true);
  EXPECT_EQ(read_file(entry), first);
  int files = 0;
  for (const auto& e : fs::directory_iterator(tmp / "autostart")) (void)e, ++files;
  EXPECT_EQ(files, 1) << "no temporary file is left behind";
  // The mask leaves the nine read, write and execute bits, and the expected set is 0644: an entry
  // is data and carries no execute right.
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  autostart::set_enabled(false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NO_THROW(autostart::set_enabled(false));
}

TEST_F(LinuxEntryTest, ARelativeXdgConfigHomeIsIgnored) {
  // This hides the value the fixture set. A relative path has no fixed meaning, so the lookup
  // falls back to .config below HOME, which is also pointed at the temporary folder.
  ScopedEnv rel{"XDG_CONFIG_HOME", "relative/config"};
  ScopedEnv home{"HOME", tmp.path()};
  EXPECT_EQ(platform::desktop_entry_path(autostart::NAME),
            tmp / ".config" / "autostart" / "QuilvaneVeltry.desktop");
}

TEST_F(LinuxEntryTest, SomethingInTheWayGivesTheSystemsMessage) {
  write_file(tmp / "autostart", "a file where the folder should be");
  try {
    autostart::set_enabled(true);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find((tmp / "autostart").string()), std::string::npos) << what;
    // The expected text is built from the caught code, so the check holds whatever words the
    // system uses for that error.
    EXPECT_NE(what.find(std::generic_category().message(e.code().value())), std::string::npos)
        << what;
  }
  EXPECT_NO_THROW(autostart::set_enabled(false));  // there is no entry to remove

  // The plain file has to go first, since create_directories can't make a folder below it.
  fs::remove(tmp / "autostart");
  fs::create_directories(entry);  // a folder where the entry should be
  try {
    autostart::set_enabled(false);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(std::generic_category().message(e.code().value())),
              std::string::npos)
        << e.what();
  }
  // The folder is empty, so a bare fs::remove would have deleted it without an error. Turning
  // autostart off must report it and leave it standing.
  EXPECT_TRUE(fs::is_directory(entry));
}
#endif

}  // namespace
}  // namespace qvn::test
