/*
 * Makes owner-only folders and new files in single system calls, leaving no gap between check and
 * creation.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "qvnsync/core/errors.h"
#include "qvnsync/platform/private_dir.h"

namespace fs = std::filesystem;

namespace qvn::platform {

fs::path make_private_dir(const fs::path& parent, std::string_view prefix) {
  // mkdtemp picks a name nobody has and makes the folder 0700 in one step.
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen suffix into tmpl itself, which then holds the real path.
  if (!::mkdtemp(tmpl.data()))
    throw_os_error(errno, "cannot make a private folder in " + parent.string());
  return fs::path(tmpl);
}

File create_new(const fs::path& p, unsigned mode) {
  // O_EXCL turns anything already there into EEXIST; the umask can still clear bits of `mode`.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) throw_os_error(errno, "cannot create " + p.string());
  return File(fd, p);
}

}  // namespace qvn::platform
#endif
