#pragma once
// File-system primitives at the OS boundary. Every file that matters is
// written through a temporary file beside the target, fsynced, then renamed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qvn::platform {

struct AtomicWriteOptions {
  // Permission bits of the new file, applied from its first byte.
  unsigned mode = 0644;
  // Refuse to reuse an existing temporary file, and never follow a link
  // there (O_EXCL | O_NOFOLLOW); a leftover one is unlinked first.
  bool exclusive = false;
  // When the final rename fails, leave the temporary file holding the new
  // content (the next write replaces it) instead of removing it.
  bool keep_tmp_if_rename_fails = false;
};

// Writes `data` to `tmp`, fsyncs it, renames it over `target` and fsyncs
// the folder. On failure the temporary file is removed (unless the options
// keep it) and a std::system_error naming the files is raised; `target` is
// unchanged.
void write_file_atomic(const std::filesystem::path& target,
                       const std::filesystem::path& tmp, std::string_view data,
                       const AtomicWriteOptions& opt = {});

// fsyncs a folder so that a rename inside it survives a power cut.
// Failures are ignored: not every file system can sync a folder.
void fsync_dir(const std::filesystem::path& dir) noexcept;
// fsyncs a folder before something records that a change inside it is
// done, and raises std::system_error when the disk reports a failure, so
// the record is not made. A folder that is gone (its parent holds the
// change that matters) and a file system that cannot sync folders (EINVAL,
// ENOTSUP) are no failure.
#ifdef _WIN32
inline void fsync_dir_checked(const std::filesystem::path&) {}  // NTFS journals renames itself
#else
void fsync_dir_checked(const std::filesystem::path& dir);
#endif

enum class FileKind { Regular, Directory, Symlink, Other, Unknown };

// What a status read tells: times in nanoseconds since the Unix epoch.
struct FileStatus {
  FileKind kind = FileKind::Unknown;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t atime_ns = 0;
  unsigned mode = 0;  // permission bits (07777)
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool same_file(const FileStatus& o) const { return dev == o.dev && ino == o.ino; }
};

// The error a status read or an open raises for a file whose content is
// not on this computer (a cloud file not downloaded yet, an offline file):
// reading it would fetch it first, and it is not gone either. Only Windows
// has such files.
namespace detail {
class ContentElsewhere final : public std::error_category {
 public:
  const char* name() const noexcept override { return "content elsewhere"; }
  std::string message(int) const override {
    return "its content is not on this computer (an online-only file)";
  }
};
}  // namespace detail
inline std::error_code content_elsewhere_error() noexcept {
  static const detail::ContentElsewhere category;
  return {1, category};
}

// Status of `p` itself (a link is not followed); nullopt when nothing is
// there (also when a parent folder is missing). Other failures raise.
std::optional<FileStatus> lstat_ns(const std::filesystem::path& p);
// The same, following links.
std::optional<FileStatus> stat_ns(const std::filesystem::path& p);

// Flushes a file's data to the disk. Raises on failure.
void fsync_file(const std::filesystem::path& p);

// Atomically puts `from` in the place of `to`, replacing a file there.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` only when nothing exists at `to`; otherwise raises
// std::system_error with errc::file_exists and leaves both alone.
void rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// True when `p` is a directory junction (a mount-point reparse point).
// False where the system has none, and on any error.
bool is_junction(const std::filesystem::path& p) noexcept;

// An owned OS handle: a file descriptor, or a Windows HANDLE as an
// integer; -1 when none. Move-only; closes on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::intptr_t h) noexcept : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, -1);
    }
    return *this;
  }
  ~Handle() { reset(); }
  std::intptr_t get() const noexcept { return h_; }
  // Gives up ownership without closing.
  std::intptr_t release() noexcept { return std::exchange(h_, -1); }
  // Closes the handle, ignoring failures.
  void reset() noexcept;

 private:
  std::intptr_t h_ = -1;
};

// An open file. Move-only; closes on destruction.
class File {
 public:
  // The path's text in the system's form. A File keeps only that text:
  // parsing it into a path (which allocates for its names) is left to
  // path(), as most files opened never need it.
  using PathText = std::filesystem::path::string_type;

  File() = default;
  File(std::intptr_t handle, const std::filesystem::path& path) : File(handle, path.native()) {}
  File(std::intptr_t handle, const std::filesystem::path& path, const FileStatus& at_open)
      : File(handle, path.native(), at_open) {}
  File(std::intptr_t handle, PathText path) : handle_(handle), path_(std::move(path)) {}
  File(std::intptr_t handle, PathText path, const FileStatus& at_open)
      : handle_(handle), path_(std::move(path)), at_open_(at_open) {}

  bool is_open() const { return handle_.get() != -1; }
  std::intptr_t native() const { return handle_.get(); }
  std::filesystem::path path() const { return std::filesystem::path(path_); }
  const PathText& path_text() const { return path_; }
  // Bytes read (0 at the end). Raises on failure.
  std::size_t read(void* buf, std::size_t n);
  // Bytes read at byte offset `off` (0 at or past the end), in one call:
  // fewer than `n` may come back before the end. Raises on failure. Where
  // read() goes on from afterwards is up to the system: use one or the other.
  std::size_t read_at(void* buf, std::size_t n, std::int64_t off);
  void write_all(const void* buf, std::size_t n);
  FileStatus status() const;
  // The status read as the file was opened for reading (open_read and
  // Dir::open_read check what they opened), without asking the system
  // again; status() where the open read none.
  FileStatus status_at_open() const { return at_open_ ? *at_open_ : status(); }
  void sync();
  // Asks the system to start writing bytes [off, off + n) to the disk now,
  // without waiting: a long write then finds little left for its sync().
  // Only a hint (nothing on systems without one); sync() is still needed.
  void start_writeback(std::int64_t off, std::int64_t n) noexcept;
  // Gives the file these times and the 0777 bits of `mode`. A refused
  // permission change (shares that keep no permissions) is not an error.
  void set_times_and_mode(const FileStatus& from);
  // Closes now, raising when the close reports a write failure.
  void close();

 private:
  Handle handle_;
  PathText path_;
  std::optional<FileStatus> at_open_;
};

// Opens the regular file at `p` for reading, following links. Anything
// else (a folder, a named pipe, a device) is refused without waiting on it:
// EISDIR for a folder, EINVAL otherwise.
File open_read(const std::filesystem::path& p);

// Opens the file at `p` for writing, creating it when missing. With
// `append` writing goes on from the end of what is there; without it the
// file is emptied first. A symbolic link at `p` itself is refused (ELOOP),
// never written through; a folder there raises EISDIR; anything else that
// is not a regular file (a named pipe, a device) is refused (EINVAL)
// without waiting on it.
File open_write(const std::filesystem::path& p, bool append);

// Removes the file or link at `p`; a missing one is no error.
void remove_file(const std::filesystem::path& p);

// Copies the access and modification times (ns) and the 0777 permission
// bits of `src` to `dst`, acting on links themselves rather than following
// them. A refused permission change is not an error.
void copy_times_and_mode(const std::filesystem::path& src, const std::filesystem::path& dst);

// An open folder. Every operation names one entry inside it and never
// follows a link in that entry, so a walk or a write that goes from folder
// to folder through sub() cannot be led out of its tree by a link.
class Dir {
 public:
  struct Entry {
    std::string name;
    FileKind kind;  // Unknown when the listing does not say
  };

  // Opens the folder at `p`, following links in `p` itself.
  static Dir open(const std::filesystem::path& p);
  Dir() = default;

  const std::filesystem::path& path() const { return path_ ? *path_ : no_path(); }
  // The folder `name` inside this one; a link or junction there raises
  // (ELOOP), a file there ENOTDIR.
  Dir sub(std::string_view name) const;
  // The same, making the folder first when it is missing.
  Dir sub_make(std::string_view name, unsigned mode = 0777) const;
  // Makes the folder `name` here without opening it; one there already is
  // no error. A link there raises (ELOOP), anything else that is not a
  // folder ENOTDIR.
  void make(std::string_view name, unsigned mode = 0777) const;
  // A second handle of this same folder (the folder itself, wherever it
  // is now, not whatever stands at its path).
  Dir dup() const;
  // The entries, "." and ".." left out, in listing order.
  std::vector<Entry> list() const;
  // The same with the names end to end in one text, no string of its own
  // per name: for a walk, which lists every folder of a tree.
  struct Listing {
    struct Item {
      std::uint32_t at = 0, len = 0;  // the name: names.substr(at, len)
      FileKind kind = FileKind::Unknown;
    };
    std::string names;
    std::vector<Item> items;
    std::string_view name(const Item& i) const { return std::string_view(names).substr(i.at, i.len); }
    void add(std::string_view name, FileKind kind) {
      if (names.size() + name.size() > UINT32_MAX) throw std::length_error("Dir::Listing: names too long");
      items.push_back({static_cast<std::uint32_t>(names.size()), static_cast<std::uint32_t>(name.size()), kind});
      names.append(name);
    }
  };
  Listing list_packed() const;
  // Status of the entry itself; nullopt when it is not there.
  std::optional<FileStatus> stat(std::string_view name) const;
  // Opens a regular file for reading; a link there raises (ELOOP), and so
  // does anything else that is not a regular file, without waiting on it
  // (see open_read).
  File open_read(std::string_view name) const;
  // The same for a file whose status the caller has just read (`seen`, a
  // listing's): a regular file then is not looked at again before the
  // open. What the open finds is checked all the same.
  File open_read(std::string_view name, const FileStatus& seen) const;
  // Creates a new file for writing, first removing one left over there; a
  // link there is removed, never followed.
  File create(std::string_view name, unsigned mode = 0666) const;
  // Moves entry `name` to `to_name` inside `to`. With `replace` a file at
  // the target is replaced atomically; without it the move fails with
  // errc::file_exists when anything is there.
  void move(std::string_view name, const Dir& to, std::string_view to_name, bool replace) const;
  // Moves the file at the full path `from` to `name` here (as move()).
  void move_in(const std::filesystem::path& from, std::string_view name, bool replace) const;
  // Removes a file or link; a missing one is no error.
  void unlink(std::string_view name) const;
  // Removes an empty folder; false on any failure.
  bool rmdir(std::string_view name) const noexcept;
  void sync() const noexcept;
  // fsyncs the folder as fsync_dir_checked does, through this handle: a
  // failure the disk reports raises std::system_error; a file system that
  // cannot sync folders is no failure.
  void sync_checked() const;

 private:
  Dir(std::intptr_t handle, std::filesystem::path path)
      : handle_(handle), path_(std::make_shared<const std::filesystem::path>(std::move(path))) {}
  Dir(std::intptr_t handle, std::shared_ptr<const std::filesystem::path> path)
      : handle_(handle), path_(std::move(path)) {}
  static const std::filesystem::path& no_path() {
    static const std::filesystem::path empty;
    return empty;
  }
  Handle handle_;
  // Shared with the handles dup() makes: a path copied would copy each of
  // its names.
  std::shared_ptr<const std::filesystem::path> path_;
  // list() has read the handle before: the next one starts over (POSIX).
  mutable bool listed_ = false;
  // Calls add(name, kind) for every entry but "." and ".." (POSIX).
  template <class F>
  void each_entry(F&& add) const;
};

namespace testing {
// Replaces the permission change of File::set_times_and_mode (fchmod): a
// function returning 0 or an errno value. nullptr restores the real one.
using ChmodHook = int (*)(std::intptr_t handle, unsigned mode);
void set_chmod_hook(ChmodHook hook);
// Makes rename_noreplace and Dir::move take the link-and-unlink way, as on
// file systems without an atomic no-replace rename.
void force_link_rename(bool on);
}  // namespace testing

}  // namespace qvn::platform
