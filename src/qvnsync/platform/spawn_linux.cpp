#ifdef __linux__
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "qvnsync/core/errors.h"
#include "qvnsync/platform/spawn.h"

extern char** environ;

namespace qvn::platform {
namespace {

// posix_spawn's attribute objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

void start_detached(const std::filesystem::path& program,
                    const std::vector<std::string>& args) {
  const std::string what = "cannot start " + program.string();
  std::vector<std::string> texts;
  texts.reserve(args.size() + 1);
  texts.push_back(program.string());
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);

  SpawnSetup s;
  // Every descriptor above the standard three is closed in the child, also
  // those some library opened without close-on-exec.
  int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // A session of its own: our end (or our terminal's) does not end it.
  // Signals start from their defaults and none is blocked, whatever this
  // thread blocks or ignores (SIGPIPE, for one).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0)
    rc = posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc != 0) throw_os_error(rc, what);

  // The child is never waited for: it is reaped when this program ends,
  // which the caller does right after starting an installer.
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) throw_os_error(rc, what);
}

}  // namespace qvn::platform
#endif
