/*
 * Starts a program with a merged environment and its output sent to a file, then lets the caller
 * poll for its end or for text in that file. The Windows and POSIX halves implement the same
 * members over CreateProcessW and posix_spawn, while output() and wait_output() are shared.
 * status_ ties the calls together: wait() or kill() sets it once the child is gone, and both then
 * leave the process alone. The destructor goes through kill(), so no child outlives its object.
 */
#include "support/child.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/spawn.h"
#include "qvnsync/platform/win_text.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace qvn::test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

#ifdef _WIN32
namespace {

// Windows' variable names are the same in any letter case.
struct NoCase {
  // "Path" and "PATH" each compare as not less than the other, so the map holds them as one key
  // and an override replaces the inherited value.
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) {
                                          return std::towupper(x) < std::towupper(y);
                                        });
  }
};

// This process's environment with `env` laid over it, as the block
// CreateProcessW takes: "name=value" texts, each ended by a zero, and a
// zero after the last. Names that begin with "=" are the system's own.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring, NoCase> vars;
  wchar_t* all = GetEnvironmentStringsW();
  for (const wchar_t* e = all; *e; e += std::wcslen(e) + 1) {
    const std::wstring kv = e;
    // The search starts at 1 so that a leading "=" stays in the name: "=C:=C:\dir" gives the name
    // "=C:" and the value "C:\dir".
    const auto eq = kv.find(L'=', 1);
    if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  FreeEnvironmentStringsW(all);
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(platform::to_utf16(k));
    } else {
      vars[platform::to_utf16(k)] = platform::to_utf16(v);
    }
  }
  std::wstring block;
  for (const auto& [k, v] : vars) block += k + L'=' + v + L'\0';
  return block + L'\0';
}

// TRUE in the security attributes is what lets the child inherit the handle. On failure this
// returns INVALID_HANDLE_VALUE, which the caller has to check.
HANDLE inheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

fs::path this_program() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw std::runtime_error("cannot name this program");
    // A path that does not fit is cut and the buffer size returned, so only n below the size
    // proves a whole path; otherwise the buffer doubles, 260 to 520 and so on.
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

void kill_this_process() {
  TerminateProcess(GetCurrentProcess(), kKilledStatus);
  std::abort();  // not reached
}

// The program gets a command line of its own (Windows' quoting rules), its
// output in the file, "NUL" as its input, and inherits those two handles.
Child::Child(const fs::path& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  std::wstring block = environment_block(env);
  const std::wstring line = platform::to_utf16(platform::windows_command_line(utf8_of(program), args));
  // CreateProcessW may write into its command line, so it gets a mutable, zero-ended copy.
  std::vector<wchar_t> cmd(line.begin(), line.end());
  cmd.push_back(L'\0');

  const fs::path out_path = dir_.path() / "output";
  HANDLE out = inheritable(out_path.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = si.hStdError = out;
  PROCESS_INFORMATION pi{};
  const bool started = out != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE &&
                       CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                      nullptr, &si, &pi);
  // The child has its own copies by now, so these are closed whether or not it started. This must
  // come before the throw, because a constructor that throws gets no destructor call.
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!started) throw std::runtime_error("cannot start " + utf8_of(program));
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = static_cast<pid_t>(pi.dwProcessId);
}

Child::~Child() {
  // kill() still needs the process handle, so closing comes second.
  kill();
  if (process_) CloseHandle(process_);
}

std::optional<int> Child::wait(milliseconds bound) {
  if (status_ || !process_) return status_;
  // A negative bound becomes 0; cast directly, -1 would turn into 0xFFFFFFFF, which is INFINITE.
  const DWORD ms = static_cast<DWORD>(std::max<milliseconds::rep>(bound.count(), 0));
  if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process_, &code)) throw std::runtime_error("GetExitCodeProcess failed");
  status_ = static_cast<int>(code);
  return status_;
}

void Child::kill() {
  if (!process_ || status_) return;
  TerminateProcess(process_, kKilledStatus);
  // TerminateProcess only requests the end, so this waits until the process is really gone.
  WaitForSingleObject(process_, INFINITE);
  status_ = kKilledStatus;
}

#else

fs::path this_program() { return fs::read_symlink("/proc/self/exe"); }

void kill_this_process() {
  ::kill(::getpid(), SIGKILL);
  std::abort();  // not reached
}

Child::Child(const fs::path& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after env_text is complete, since a later push_back could move the
  // strings. argv below follows the same order.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string out = (dir_.path() / "output").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in the order added: descriptor 1 must be open before 2 is made a copy of it.
  // Sharing one open file also shares the offset, so the two streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int err = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno.
  if (err != 0) throw std::runtime_error("cannot start " + program.string());
}

Child::~Child() { kill(); }

std::optional<int> Child::wait(milliseconds bound) {
  // A status already collected is returned as it is: after the child is reaped, its pid may belong
  // to another process.
  if (status_ || pid_ < 0) return status_;
  // waitpid takes no time limit, so the loop polls every 10 ms. It checks the child before the
  // clock, so a bound of 0 still makes one check.
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as it is; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

void Child::kill() {
  // Without this guard a pid of -1 would signal every process this one may signal, and a reaped
  // pid could hit a stranger.
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  // Blocks until the child is reaped, so no zombie stays behind; a signal arriving meanwhile only
  // restarts the wait.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = 128 + SIGKILL;
}

#endif

// A file that cannot be read counts as no output, which lets wait_output() keep polling.
std::string Child::output() const {
  try {
    return read_file(dir_.path() / "output");
  } catch (const std::exception&) {
    return {};
  }
}

// Rereads the whole file each round, so text that arrives in several writes is still found. The
// child's end is not noticed here: without the text, the call lasts the full bound.
bool Child::wait_output(const std::string& text, milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

}  // namespace qvn::test
