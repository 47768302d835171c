/*
 * Checks how an installer is started and how a Windows command line is quoted. Outside Windows a
 * shell script plays the installer and talks with the test through files in its folder: it writes
 * args and pid, waits for go, then writes done. This lets the test inspect the live process before
 * it releases it. The other two tests need no running installer: one starts a program that does
 * not exist, the other compares quoted texts.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qvnsync/platform/spawn.h"
#include "qvnsync/service/updater.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qvn::test {
namespace {

#ifndef _WIN32  // a shell script for the installer; WinSpawn in tests/windows there
// Waits (real time, bounded) until `p` exists.
bool wait_for(const fs::path& p, double seconds = 20) {
  // The file is looked for before the deadline is, so one that is already there gives true even
  // with zero seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Only text ended by a newline counts: "a\nb" gives just "a". The stub ends each argument with
// one, so an empty argument would show up as an empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

TEST(RunInstaller, StartsItAloneWithTheFourSwitchesAndReturnsBeforeItEnds) {
  TempDir tmp;
  const fs::path dir = tmp / "Quilvane Update";  // a blank in the path
  fs::create_directories(dir);
  const std::string d = dir.string();
  // The stub records its arguments and its pid, then waits for "go".
  const fs::path stub = dir / "Setup stub.exe";
  // The args file is complete before pid appears, and pid is moved into place whole, so seeing pid
  // means both can be read. The loop gives up after 400 sleeps of 0.05 s, about 20 s, so a test
  // that fails early leaves no stub waiting forever.
  write_file(stub, "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + d + "/args'\n"
                   "echo $$ > '" + d + "/pid.tmp' && mv '" + d + "/pid.tmp' '" + d + "/pid'\n"
                   "n=0\n"
                   "while [ ! -e '" + d + "/go' ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n"
                   ": > '" + d + "/done'\n");
  fs::permissions(stub, fs::perms::owner_all);
  // A descriptor the stub would inherit if nothing closed it.
  const fs::path marker = tmp / "marker";
  write_file(marker, "");
  const int leak = ::open(marker.c_str(), O_RDONLY);
  // Opened without O_CLOEXEC, so it would survive an exec. It must be above 2, because the
  // descriptor check below skips the standard streams.
  ASSERT_GE(leak, 3);

  updater::run_installer(stub.string());
  ::close(leak);
  // Nobody has written go yet, so done can exist here only if the call sat through the stub's
  // whole wait.
  EXPECT_FALSE(fs::exists(dir / "done")) << "returned only after the installer ended";

  ASSERT_TRUE(wait_for(dir / "pid"));
  const pid_t pid = std::stoi(read_file(dir / "pid"));
  EXPECT_EQ(lines(read_file(dir / "args")),
            (std::vector<std::string>{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                      "/CLOSEAPPLICATIONS"}));
  // A process whose session id equals its own pid leads that session.
  EXPECT_EQ(::getsid(pid), pid) << "not in a session of its own";
  // Above 2 the stub holds only what its shell opened itself: the script.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    if (std::stoi(e.path().filename().string()) <= 2) continue;
    // A descriptor can close between the listing and this read; such a one is passed over instead
    // of failing the test.
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec) {
      EXPECT_EQ(target, stub) << "descriptor " << e.path().filename();
    }
  }

  write_file(dir / "go", "");
  ASSERT_TRUE(wait_for(dir / "done"));
  int status = 0;
  // waitpid gives the pid back only for a direct child that nobody has reaped, so the installer
  // must be started without a process in between.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}
#endif

TEST(RunInstaller, AProgramThatCannotStartRaisesTheSystemsError) {
  TempDir tmp;
  const fs::path missing = tmp / "Setup.exe";
  try {
    updater::run_installer(missing.string());
    FAIL() << "started";
  } catch (const std::system_error& e) {
    // Comparing with std::errc goes through the portable condition, so each platform's own error
    // number matches.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
}

TEST(WindowsCommandLine, QuotesSoTheSystemsParserGivesBackEachText) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {R"(C:\Temp\Setup.exe)", {"/SILENT", "/NORESTART"}, R"(C:\Temp\Setup.exe /SILENT /NORESTART)"},
      {R"(C:\Users\Ann Lee\AppData\Local\Temp\q\Setup.exe)", {"/SILENT"},
       R"("C:\Users\Ann Lee\AppData\Local\Temp\q\Setup.exe" /SILENT)"},
      {"x.exe", {"a b", "", "tab\there"}, "x.exe \"a b\" \"\" \"tab\there\""},
      {"x.exe", {R"(say "hi")", R"(dir\)", R"(dir with blank\)", R"(a\\"b)"},
       R"(x.exe "say \"hi\"" dir\ "dir with blank\\" "a\\\\\"b")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::windows_command_line(c.program, c.args), c.line) << c.line;
}

}  // namespace
}  // namespace qvn::test
