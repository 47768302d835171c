#pragma once
// A program a test starts and watches: its exit status (waited for with a
// bound), its output, and a kill at the end.
//
//   test::Child c("/path/to/prog", {"--tray"}, {{"QVNSYNC_HOME", dir}});
//   auto rc = c.wait(std::chrono::seconds(10));   // nullopt: still running
//   EXPECT_EQ(rc, 0) << c.output();
//
// The child gets this process's environment with `env` laid over it (an
// empty value removes the variable), no standard input, and its standard
// output and error together in a file read by output(). It is killed
// (SIGKILL; on Windows TerminateProcess with the same status, 137) and
// reaped when the object goes. Test thread only.
//
// A test that needs a process to die in the middle of its work starts this
// program again (this_program()) with a filter for itself and a variable
// that tells it to play the child's part.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qvn::test {

// The status of a process killed outright: 128 + SIGKILL, as a shell says.
inline constexpr int kKilledStatus = 137;

// The running test program's own file.
std::filesystem::path this_program();
// Ends this process at once, as a kill from outside would: no unwinding,
// no exit handlers, nothing flushed. Its status is kKilledStatus.
[[noreturn]] void kill_this_process();

class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it has ended (128 + n for a signal n; on Windows
  // the process's exit code), waiting at
  // most `bound`; nullopt while it still runs.
  std::optional<int> wait(std::chrono::milliseconds bound);
  bool running() { return !wait(std::chrono::milliseconds(0)); }
  void kill();
  // What it wrote so far, standard output and error mixed.
  std::string output() const;
  // Waits (bounded) until the output holds `text`.
  bool wait_output(const std::string& text, std::chrono::milliseconds bound);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // the process's HANDLE
#endif
  std::optional<int> status_;
};

}  // namespace qvn::test
