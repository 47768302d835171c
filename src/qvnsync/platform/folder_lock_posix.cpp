/*
 * Makes one non-waiting attempt in which the open descriptor is the lock: success hands it to the
 * returned object, while a refused flock closes it before reporting.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/folder_lock.h"

namespace qvn::platform {

std::optional<FolderLock> FolderLock::try_lock(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, "cannot open the folder " + utf8_of(folder));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FolderLock(fd);
  // Saved first, since close() may overwrite errno and the choice below depends on it.
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return std::nullopt;
  throw_os_error(err, "cannot lock the folder " + utf8_of(folder));
}

FolderLock::~FolderLock() {
  if (handle_ != NONE) ::close(static_cast<int>(handle_));  // releases the lock
}

}  // namespace qvn::platform
#endif
