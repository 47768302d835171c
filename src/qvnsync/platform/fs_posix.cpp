#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qvnsync/core/errors.h"
#include "qvnsync/platform/fs.h"

namespace fs = std::filesystem;

namespace qvn::platform {

void fsync_dir(const fs::path& dir) noexcept {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void write_file_atomic(const fs::path& target, const fs::path& tmp,
                       std::string_view data, const AtomicWriteOptions& opt) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (opt.exclusive) {
    flags |= O_EXCL | O_NOFOLLOW;
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
      throw_os_error(errno, "cannot remove " + tmp.string());
  }
  int fd = ::open(tmp.c_str(), flags, static_cast<mode_t>(opt.mode));
  if (fd < 0) throw_os_error(errno, "cannot create " + tmp.string());
  auto fail = [&](const std::string& what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw_os_error(err, what);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write " + tmp.string());
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot write " + tmp.string());
  if (::close(fd) != 0) {
    fd = -1;
    fail("cannot write " + tmp.string());
  }
  fd = -1;
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    fail("cannot replace " + target.string() + " with " + tmp.string());
  fsync_dir(target.parent_path());
}

}  // namespace qvn::platform
#endif
