#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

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

void fsync_dir_checked(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw_os_error(errno, "cannot open the folder " + dir.string() + " to sync it");
  }
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP && err != EOPNOTSUPP)
    throw_os_error(err, "cannot sync the folder " + dir.string());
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
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    if (opt.keep_tmp_if_rename_fails)
      throw_os_error(errno, "cannot replace " + target.string() + " with " + tmp.string());
    fail("cannot replace " + target.string() + " with " + tmp.string());
  }
  fsync_dir(target.parent_path());
}

namespace {

std::atomic<testing::ChmodHook> chmod_hook{nullptr};
std::atomic<bool> link_rename{false};

std::int64_t ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

timespec ts_of(std::int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1'000'000'000;
    --t.tv_sec;
  }
  return t;
}

FileKind kind_of(mode_t m) {
  if (S_ISREG(m)) return FileKind::Regular;
  if (S_ISDIR(m)) return FileKind::Directory;
  if (S_ISLNK(m)) return FileKind::Symlink;
  return FileKind::Other;
}

FileStatus status_of(const struct stat& st) {
  FileStatus out;
  out.kind = kind_of(st.st_mode);
  out.size = static_cast<std::int64_t>(st.st_size);
  out.mtime_ns = ns_of(st.st_mtim);
  out.atime_ns = ns_of(st.st_atim);
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  out.dev = static_cast<std::uint64_t>(st.st_dev);
  out.ino = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

// `what()` names the path in the error text; it is called only on failure,
// as a scan reads the status of every file.
template <class What>
std::optional<FileStatus> stat_at(int dirfd, const char* name, int flags, const What& what) {
  struct stat st{};
  if (::fstatat(dirfd, name, &st, flags) == 0) return status_of(st);
  const int err = errno;
  if (absent(err)) return std::nullopt;
  throw_os_error(err, "cannot read the status of " + what());
}

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

std::string name_str(std::string_view name) { return std::string(name); }

// A name as the system calls want it, ended by a NUL: on the stack for a
// name of usual length (a walk reads a status for every file), on the heap
// beyond that.
class CName {
 public:
  explicit CName(std::string_view name) {
    if (name.size() < sizeof(short_)) {
      std::copy(name.begin(), name.end(), short_);
      short_[name.size()] = '\0';
      p_ = short_;
    } else {
      long_.assign(name);
      p_ = long_.c_str();
    }
    n_ = name.size();
  }
  CName(const CName&) = delete;
  CName& operator=(const CName&) = delete;
  const char* c_str() const noexcept { return p_; }
  std::string_view view() const noexcept { return {p_, n_}; }

 private:
  char short_[256];
  std::string long_;
  const char* p_;
  std::size_t n_;
};

// The text of `dir / name` for a single name, without parsing `dir` into
// its names as a path would.
std::string joined(const fs::path& dir, std::string_view name) {
  const std::string& d = dir.native();
  if (d.empty() || name.starts_with('/')) return std::string(name);
  std::string out;
  out.reserve(d.size() + 1 + name.size());
  out.append(d);
  if (d.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// A no-replace move for file systems without renameat2's flag: link the
// new name (fails when taken), then drop the old one. `what()` names the
// move in the error text; it is called only on failure.
template <class What>
void link_then_unlink(int fromfd, const char* from, int tofd, const char* to, const What& what) {
  if (::linkat(fromfd, from, tofd, to, 0) == 0) {
    if (::unlinkat(fromfd, from, 0) != 0) {
      int err = errno;
      ::unlinkat(tofd, to, 0);
      throw_os_error(err, what());
    }
    return;
  }
  const int err = errno;
  if (err == EEXIST) throw_os_error(EEXIST, what());
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EXDEV && err != EMLINK)
    throw_os_error(err, what());
  // No hard links either (some shares): test, then move. A file that
  // appears between the two steps is the only case this cannot catch.
  struct stat st{};
  if (::fstatat(tofd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) throw_os_error(EEXIST, what());
  if (::renameat(fromfd, from, tofd, to) != 0) {
    const int failed = errno;
    throw_os_error(failed, what());
  }
}

// Opens a regular file for reading without ever waiting on the open: a
// named pipe swapped in for a file would block an ordinary open until a
// writer came, and opening a device can have effects of its own. So the
// entry is looked at first and anything but a regular file refused unopened;
// the open itself does not block (O_NONBLOCK), its result is checked again,
// and only then are reads made blocking again (a no-op for regular files).
// `looked` skips the first look: the caller has just read the entry's
// status and found a regular file.
File open_regular(int dirfd, const char* name, int flags, const std::string& what,
                  bool looked = false) {
  const int follow = (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0;
  auto refuse = [&](const struct stat& st) {
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, "cannot open " + what);
    if (S_ISLNK(st.st_mode)) throw_os_error(ELOOP, "cannot open " + what);
    throw_os_error(EINVAL, "cannot open " + what + " (not a regular file)");
  };
  struct stat st{};
  if (!looked) {
    if (::fstatat(dirfd, name, &st, follow) != 0) throw_os_error(errno, "cannot open " + what);
    if (!S_ISREG(st.st_mode)) refuse(st);
  }
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags);
  if (fd < 0) throw_os_error(errno, "cannot open " + what);
  Handle owned(fd);
  if (::fstat(fd, &st) != 0) throw_os_error(errno, "cannot read the status of " + what);
  if (!S_ISREG(st.st_mode)) refuse(st);
  // The status flags are the ones opened with: F_SETFL clears O_NONBLOCK
  // without reading them back first.
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_os_error(errno, "cannot open " + what);
  return File(owned.release(), what, status_of(st));
}

template <class What>
void move_at(int fromfd, const char* from, int tofd, const char* to, bool replace,
             const What& what) {
  if (replace) {
    if (::renameat(fromfd, from, tofd, to) != 0) {
      const int err = errno;
      throw_os_error(err, what());
    }
    return;
  }
  if (!link_rename.load()) {
    if (::renameat2(fromfd, from, tofd, to, RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP)
      throw_os_error(err, what());
  }
  link_then_unlink(fromfd, from, tofd, to, what);
}

}  // namespace

namespace testing {
void set_chmod_hook(ChmodHook hook) { chmod_hook.store(hook); }
void force_link_rename(bool on) { link_rename.store(on); }
}  // namespace testing

std::optional<FileStatus> lstat_ns(const fs::path& p) {
  return stat_at(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, [&] { return p.string(); });
}

std::optional<FileStatus> stat_ns(const fs::path& p) {
  return stat_at(AT_FDCWD, p.c_str(), 0, [&] { return p.string(); });
}

void fsync_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw_os_error(errno, "cannot open " + p.string());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) throw_os_error(err, "cannot flush " + p.string());
}

void replace_file(const fs::path& from, const fs::path& to) {
  move_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), true,
          [&] { return "cannot replace " + to.string() + " with " + from.string(); });
}

void rename_noreplace(const fs::path& from, const fs::path& to) {
  move_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), false,
          [&] { return "cannot move " + from.string() + " to " + to.string(); });
}

bool is_junction(const fs::path&) noexcept { return false; }

void copy_times_and_mode(const fs::path& src, const fs::path& dst) {
  auto st = lstat_ns(src);
  if (!st) throw_os_error(ENOENT, "cannot read the status of " + src.string());
  timespec times[2] = {ts_of(st->atime_ns), ts_of(st->mtime_ns)};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw_os_error(errno, "cannot set the times of " + dst.string());
  auto dt = lstat_ns(dst);
  if (!dt || dt->kind == FileKind::Symlink) return;  // links carry no bits of their own
  if (::fchmodat(AT_FDCWD, dst.c_str(), st->mode & 0777, 0) != 0) {
    int err = errno;
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EACCES)
      throw_os_error(err, "cannot set the permissions of " + dst.string());
  }
}

// ---- Handle, File ----

void Handle::reset() noexcept {
  if (h_ != -1) ::close(fd_of(std::exchange(h_, -1)));
}


std::size_t File::read(void* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_of(handle_.get()), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_os_error(errno, "cannot read " + path_);
  }
}

std::size_t File::read_at(void* buf, std::size_t n, std::int64_t off) {
  for (;;) {
    ssize_t got = ::pread(fd_of(handle_.get()), buf, n, static_cast<off_t>(off));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_os_error(errno, "cannot read " + path_);
  }
}

void File::write_all(const void* buf, std::size_t n) {
  auto p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = ::write(fd_of(handle_.get()), p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw_os_error(errno, "cannot write " + path_);
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

FileStatus File::status() const {
  struct stat st{};
  if (::fstat(fd_of(handle_.get()), &st) != 0)
    throw_os_error(errno, "cannot read the status of " + path_);
  return status_of(st);
}

void File::sync() {
  if (::fsync(fd_of(handle_.get())) != 0 && errno != EINVAL)
    throw_os_error(errno, "cannot flush " + path_);
}

void File::start_writeback(std::int64_t off, std::int64_t n) noexcept {
#ifdef __linux__
  ::sync_file_range(fd_of(handle_.get()), off, n, SYNC_FILE_RANGE_WRITE);
#else
  (void)off;
  (void)n;
#endif
}

void File::set_times_and_mode(const FileStatus& from) {
  auto hook = chmod_hook.load();
  int err = hook ? hook(handle_.get(), from.mode & 0777)
                 : (::fchmod(fd_of(handle_.get()), static_cast<mode_t>(from.mode & 0777)) == 0 ? 0 : errno);
  if (err != 0 && err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EACCES)
    throw_os_error(err, "cannot set the permissions of " + path_);
  timespec times[2] = {ts_of(from.atime_ns), ts_of(from.mtime_ns)};
  if (::futimens(fd_of(handle_.get()), times) != 0)
    throw_os_error(errno, "cannot set the times of " + path_);
}

void File::close() {
  if (handle_.get() == -1) return;
  int fd = fd_of(handle_.release());
  if (::close(fd) != 0 && errno != EINTR) throw_os_error(errno, "cannot write " + path_);
}

File open_read(const fs::path& p) {
  return open_regular(AT_FDCWD, p.c_str(), 0, p.string());
}

// Never waits on what stands at the path: an ordinary open of a named pipe
// blocks until a reader comes (and no stop can end it), and opening a device
// can have effects of its own. So what is there is looked at first and
// anything but a regular file refused unopened; the open itself does not
// block, its result is checked again, and only a regular file is emptied.
File open_write(const fs::path& p, bool append) {
  const std::string what = "cannot write " + p.string();
  auto refuse = [&](const struct stat& st) {
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, what);
    if (S_ISLNK(st.st_mode)) throw_os_error(ELOOP, what);
    throw_os_error(EINVAL, what + " (not a regular file)");
  };
  struct stat st{};
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) refuse(st);
  } else if (errno != ENOENT) {
    throw_os_error(errno, what);
  }
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                                 (append ? O_APPEND : 0),
                  0666);
  if (fd < 0) throw_os_error(errno, what);
  File f(fd, p);
  if (::fstat(fd, &st) != 0) throw_os_error(errno, what);
  if (!S_ISREG(st.st_mode)) refuse(st);
  if (!append && ::ftruncate(fd, 0) != 0) throw_os_error(errno, what);
  // The status flags as opened, but for O_NONBLOCK (see open_regular).
  if (::fcntl(fd, F_SETFL, append ? O_APPEND : 0) != 0) throw_os_error(errno, what);
  return f;
}

void remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    throw_os_error(errno, "cannot remove " + p.string());
}

// ---- Dir ----

Dir Dir::open(const fs::path& p) {
  int fd = ::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, "cannot open the folder " + p.string());
  return Dir(fd, p);
}


Dir Dir::sub(std::string_view name) const {
  std::string n = name_str(name);
  int fd = ::openat(fd_of(handle_.get()), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A link to a folder gives ENOTDIR with O_NOFOLLOW|O_DIRECTORY on some
    // kernels; say what it is.
    if (err == ENOTDIR) {
      struct stat st{};
      if (::fstatat(fd_of(handle_.get()), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
    }
    throw_os_error(err, "cannot open the folder " + joined(path(), n));
  }
  return Dir(fd, fs::path(joined(path(), n)));
}

Dir Dir::sub_make(std::string_view name, unsigned mode) const {
  std::string n = name_str(name);
  if (::mkdirat(fd_of(handle_.get()), n.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    throw_os_error(errno, "cannot make the folder " + joined(path(), n));
  return sub(name);
}

void Dir::make(std::string_view name, unsigned mode) const {
  std::string n = name_str(name);
  const int fd = fd_of(handle_.get());
  if (::mkdirat(fd, n.c_str(), static_cast<mode_t>(mode)) == 0) return;
  int err = errno;
  if (err == EEXIST) {
    struct stat st{};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) return;
    else err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  }
  throw_os_error(err, "cannot make the folder " + joined(path(), n));
}

Dir Dir::dup() const {
  int fd = ::fcntl(fd_of(handle_.get()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw_os_error(errno, "cannot open the folder " + path().string());
  return Dir(fd, path_);
}

namespace {

FileKind kind_of_dtype(unsigned char t) {
  switch (t) {
    case DT_REG: return FileKind::Regular;
    case DT_DIR: return FileKind::Directory;
    case DT_LNK: return FileKind::Symlink;
    case DT_UNKNOWN: return FileKind::Unknown;
    default: return FileKind::Other;
  }
}

bool dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace

#ifdef __linux__
// The kernel's own listing call into one buffer per thread: a scan lists
// every folder of a tree, and opendir's stream costs a descriptor, a status
// read and a fresh 32 KiB buffer each time.
template <class F>
void Dir::each_entry(F&& add) const {
  struct Dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
  };
  thread_local std::vector<char> buf(64 * 1024);
  const int fd = fd_of(handle_.get());
  // A handle just opened reads from the start: only a second listing
  // rewinds (one system call less per folder of a walk).
  if (listed_ && ::lseek(fd, 0, SEEK_SET) < 0) throw_os_error(errno, "cannot list " + path().string());
  listed_ = true;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "cannot list " + path().string());
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const Dirent64*>(buf.data() + off);
      off += e->d_reclen;
      if (!dot_or_dotdot(e->d_name)) add(e->d_name, kind_of_dtype(e->d_type));
    }
  }
}
#else
template <class F>
void Dir::each_entry(F&& add) const {
  int fd = ::dup(fd_of(handle_.get()));
  if (fd < 0) throw_os_error(errno, "cannot list " + path().string());
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    throw_os_error(err, "cannot list " + path().string());
  }
  ::rewinddir(d);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) throw_os_error(err, "cannot list " + path().string());
      break;
    }
    if (!dot_or_dotdot(e->d_name)) {
      try {
        add(e->d_name, kind_of_dtype(e->d_type));
      } catch (...) {
        ::closedir(d);
        throw;
      }
    }
  }
}
#endif

std::vector<Dir::Entry> Dir::list() const {
  std::vector<Entry> out;
  each_entry([&](const char* name, FileKind kind) { out.push_back(Entry{name, kind}); });
  return out;
}

Dir::Listing Dir::list_packed() const {
  Listing out;
  each_entry([&](const char* name, FileKind kind) { out.add(name, kind); });
  return out;
}

std::optional<FileStatus> Dir::stat(std::string_view name) const {
  const CName n(name);
  return stat_at(fd_of(handle_.get()), n.c_str(), AT_SYMLINK_NOFOLLOW,
                 [&] { return joined(path(), n.view()); });
}

File Dir::open_read(std::string_view name) const {
  const CName n(name);
  return open_regular(fd_of(handle_.get()), n.c_str(), O_NOFOLLOW, joined(path(), n.view()));
}

File Dir::open_read(std::string_view name, const FileStatus& seen) const {
  const CName n(name);
  return open_regular(fd_of(handle_.get()), n.c_str(), O_NOFOLLOW, joined(path(), n.view()),
                      seen.kind == FileKind::Regular);
}

File Dir::create(std::string_view name, unsigned mode) const {
  const CName n(name);
  auto open_new = [&] {
    return ::openat(fd_of(handle_.get()), n.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  };
  // Usually nothing is there: the leftover (a file, or a link, which
  // O_EXCL never follows) is removed only when the first try meets one.
  int fd = open_new();
  if (fd < 0 && errno == EEXIST) {
    if (::unlinkat(fd_of(handle_.get()), n.c_str(), 0) != 0 && errno != ENOENT) {
      const int err = errno;
      throw_os_error(err, "cannot remove " + joined(path(), n.view()));
    }
    fd = open_new();
  }
  if (fd < 0) {
    const int err = errno;
    throw_os_error(err, "cannot create " + joined(path(), n.view()));
  }
  return File(fd, joined(path(), n.view()));
}

void Dir::move(std::string_view name, const Dir& to, std::string_view to_name, bool replace) const {
  const CName a(name), b(to_name);
  move_at(fd_of(handle_.get()), a.c_str(), fd_of(to.handle_.get()), b.c_str(), replace,
          [&] { return "cannot move " + joined(path(), a.view()) + " to " + joined(to.path(), b.view()); });
}

void Dir::move_in(const fs::path& from, std::string_view name, bool replace) const {
  std::string b = name_str(name);
  move_at(AT_FDCWD, from.c_str(), fd_of(handle_.get()), b.c_str(), replace,
          [&] { return "cannot move " + from.string() + " to " + joined(path(), b); });
}

void Dir::unlink(std::string_view name) const {
  std::string n = name_str(name);
  if (::unlinkat(fd_of(handle_.get()), n.c_str(), 0) != 0 && errno != ENOENT)
    throw_os_error(errno, "cannot remove " + joined(path(), n));
}

bool Dir::rmdir(std::string_view name) const noexcept {
  std::string n = name_str(name);
  return ::unlinkat(fd_of(handle_.get()), n.c_str(), AT_REMOVEDIR) == 0;
}

void Dir::sync() const noexcept { ::fsync(fd_of(handle_.get())); }

void Dir::sync_checked() const {
  if (::fsync(fd_of(handle_.get())) == 0) return;
  const int err = errno;
  if (err != EINVAL && err != ENOTSUP && err != EOPNOTSUPP)
    throw_os_error(err, "cannot sync the folder " + path().string());
}

}  // namespace qvn::platform
#endif
