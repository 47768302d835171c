#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/fs.h"
#include "qvnsync/platform/win_path.h"
#include "qvnsync/platform/win_text.h"

namespace fs = std::filesystem;

namespace qvn::platform {

void fsync_dir(const fs::path&) noexcept {}  // NTFS journals renames itself

namespace {
// A path in a message, as UTF-8. Lenient: building the message of one
// failure must not raise another.
std::string named(const fs::path& p) { return to_utf8(p.native()); }

// Raises EINVAL when the last name of `p`, which is to be created,
// changed or removed, is not one Windows can hold.
void check_leaf(const fs::path& p) {
  const fs::path leaf = p.filename();
  if (!leaf.empty()) check_name(leaf.native());
}

// The form of such a path handed to Win32.
std::wstring checked(const fs::path& p) {
  check_leaf(p);
  return long_path(p);
}

// MoveFileExW, tried again for a moment while another program (a reader,
// an indexer, a virus scanner) has the target or the source open without
// sharing its deletion: Windows refuses the rename until it closes, which
// is usually a few milliseconds. False with GetLastError() set when the
// rename still fails.
bool move_retrying(const std::wstring& from, const std::wstring& to, DWORD flags) {
  for (DWORD wait_ms = 10;; wait_ms *= 2) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
    const DWORD err = GetLastError();
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || wait_ms > 320) {
      SetLastError(err);
      return false;
    }
    Sleep(wait_ms);
  }
}
}  // namespace

void write_file_atomic(const fs::path& target, const fs::path& tmp,
                       std::string_view data, const AtomicWriteOptions& opt) {
  const std::wstring wtarget = checked(target), wtmp = checked(tmp);
  if (opt.exclusive) DeleteFileW(wtmp.c_str());
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr,
                         opt.exclusive ? CREATE_NEW : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot create " + named(tmp));
  auto fail = [&](const std::string& what) {
    DWORD err = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    throw std::system_error(static_cast<int>(err), std::system_category(), what);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!WriteFile(h, data.data() + done, want, &n, nullptr)) fail("cannot write " + named(tmp));
    done += n;
  }
  if (!FlushFileBuffers(h)) fail("cannot write " + named(tmp));
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!move_retrying(wtmp, wtarget, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    if (opt.keep_tmp_if_rename_fails)
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "cannot replace " + named(target) + " with " + named(tmp));
    fail("cannot replace " + named(target) + " with " + named(tmp));
  }
}

// ---- status, renames, times (handle- and path-based; written for NTFS
// and SMB shares; of the reparse points only symbolic links and junctions
// count as links) ----

namespace {

std::atomic<testing::ChmodHook> chmod_hook{nullptr};
std::atomic<bool> link_rename{false};

constexpr std::int64_t EPOCH_DIFF_100NS = 116444736000000000LL;  // 1601 -> 1970

std::int64_t ns_of(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return (static_cast<std::int64_t>(u.QuadPart) - EPOCH_DIFF_100NS) * 100;
}

FILETIME ft_of(std::int64_t ns) {
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(ns / 100 + EPOCH_DIFF_100NS);
  FILETIME ft;
  ft.dwLowDateTime = u.LowPart;
  ft.dwHighDateTime = u.HighPart;
  return ft;
}

// The callers test a few failures by their portable name (a missing file or
// folder, a name taken, another volume). Those are raised as such, so the
// tests hold whichever standard library maps Windows codes, or none does;
// every other failure keeps its Windows code and text.
[[noreturn]] void fail_win(DWORD err, const std::string& what) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), what);
    case ERROR_INVALID_NAME:
      throw std::system_error(std::make_error_code(std::errc::invalid_argument), what);
    case ERROR_DIRECTORY:
      throw std::system_error(std::make_error_code(std::errc::not_a_directory), what);
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      throw std::system_error(std::make_error_code(std::errc::file_exists), what);
    case ERROR_NOT_SAME_DEVICE:
      throw std::system_error(std::make_error_code(std::errc::cross_device_link), what);
    default:
      throw std::system_error(static_cast<int>(err), std::system_category(), what);
  }
}

bool absent_err(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// A file whose content is elsewhere is not read here: reading would fetch
// it (a cloud placeholder) or wait on a slow store (an offline file).
[[noreturn]] void fail_elsewhere(const fs::path& p) {
  throw std::system_error(content_elsewhere_error(), "cannot read " + named(p));
}

// The attributes and reparse tag of an open file.
FILE_ATTRIBUTE_TAG_INFO tag_info(HANDLE h, const fs::path& p) {
  FILE_ATTRIBUTE_TAG_INFO t{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t))
    fail_win(GetLastError(), "cannot read the status of " + named(p));
  return t;
}

FileStatus status_of(const BY_HANDLE_FILE_INFORMATION& i, DWORD reparse_tag) {
  FileStatus st;
  st.kind = kind_of(i.dwFileAttributes, reparse_tag);
  st.size = (static_cast<std::int64_t>(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
  st.mtime_ns = ns_of(i.ftLastWriteTime);
  st.atime_ns = ns_of(i.ftLastAccessTime);
  st.mode = (i.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  st.dev = i.dwVolumeSerialNumber;
  st.ino = (static_cast<std::uint64_t>(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
  return st;
}

// The status of an open file; a file whose content is elsewhere raises.
FileStatus status_of(HANDLE h, const fs::path& p) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info))
    fail_win(GetLastError(), "cannot read the status of " + named(p));
  const FILE_ATTRIBUTE_TAG_INFO t = tag_info(h, p);
  if (content_elsewhere(t.FileAttributes)) fail_elsewhere(p);
  return status_of(info, t.ReparseTag);
}

HANDLE open_handle(const fs::path& p, DWORD access, DWORD disposition, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return CreateFileW(long_path(p).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     flags, nullptr);
}

std::optional<FileStatus> stat_path(const fs::path& p, bool follow) {
  HANDLE h = open_handle(p, FILE_READ_ATTRIBUTES, OPEN_EXISTING, follow);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (absent_err(e)) return std::nullopt;
    fail_win(e, "cannot read the status of " + named(p));
  }
  Handle owned(reinterpret_cast<std::intptr_t>(h));
  return status_of(h, p);
}

// Opens the entry at `p` itself, not following a link there. Any other
// reparse point is opened through, so that the system's filters (data
// deduplication, cloud files) serve its content rather than the raw
// reparse data; a file whose content is elsewhere raises before that.
// Sets `kind` to what is there.
HANDLE open_entry(const fs::path& p, DWORD access, DWORD disposition, FileKind& kind) {
  HANDLE h = open_handle(p, access | FILE_READ_ATTRIBUTES, disposition, false);
  if (h == INVALID_HANDLE_VALUE) return h;
  Handle owned(reinterpret_cast<std::intptr_t>(h));
  const FILE_ATTRIBUTE_TAG_INFO t = tag_info(h, p);
  kind = kind_of(t.FileAttributes, t.ReparseTag);
  if (kind != FileKind::Symlink && content_elsewhere(t.FileAttributes)) fail_elsewhere(p);
  if (kind == FileKind::Symlink || !(t.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return reinterpret_cast<HANDLE>(owned.release());
  BY_HANDLE_FILE_INFORMATION was{}, now{};
  GetFileInformationByHandle(h, &was);
  HANDLE through = open_handle(p, access | FILE_READ_ATTRIBUTES, OPEN_EXISTING, true);
  if (through == INVALID_HANDLE_VALUE) return through;
  // The same file, not one put there in between.
  if (!GetFileInformationByHandle(through, &now) ||
      now.dwVolumeSerialNumber != was.dwVolumeSerialNumber ||
      now.nFileIndexHigh != was.nFileIndexHigh || now.nFileIndexLow != was.nFileIndexLow) {
    CloseHandle(through);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return through;
}

void move_path(const fs::path& from, const fs::path& to, bool replace, const std::string& what) {
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  const std::wstring a = checked(from), b = checked(to);
  if (!move_retrying(a, b, flags)) fail_win(GetLastError(), what);
}

}  // namespace

namespace testing {
void set_chmod_hook(ChmodHook hook) { chmod_hook.store(hook); }
void force_link_rename(bool on) { link_rename.store(on); }
}  // namespace testing

std::optional<FileStatus> lstat_ns(const fs::path& p) { return stat_path(p, false); }
std::optional<FileStatus> stat_ns(const fs::path& p) { return stat_path(p, true); }

void fsync_file(const fs::path& p) {
  HANDLE h = open_handle(p, GENERIC_WRITE, OPEN_EXISTING, false);
  if (h == INVALID_HANDLE_VALUE) fail_win(GetLastError(), "cannot open " + named(p));
  BOOL ok = FlushFileBuffers(h);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) fail_win(e, "cannot flush " + named(p));
}

void replace_file(const fs::path& from, const fs::path& to) {
  move_path(from, to, true, "cannot replace " + named(to) + " with " + named(from));
}

// MoveFileEx without MOVEFILE_REPLACE_EXISTING never replaces: it is the
// no-replace rename on Windows.
void rename_noreplace(const fs::path& from, const fs::path& to) {
  move_path(from, to, false, "cannot move " + named(from) + " to " + named(to));
}

bool is_junction(const fs::path& p) noexcept {
  WIN32_FIND_DATAW fd;
  HANDLE h = INVALID_HANDLE_VALUE;
  try {
    h = FindFirstFileW(long_path(p).c_str(), &fd);
  } catch (...) {
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         fd.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

void copy_times_and_mode(const fs::path& src, const fs::path& dst) {
  auto st = lstat_ns(src);
  if (!st) fail_win(ERROR_FILE_NOT_FOUND, "cannot read the status of " + named(src));
  HANDLE h = open_handle(dst, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, false);
  if (h == INVALID_HANDLE_VALUE) fail_win(GetLastError(), "cannot open " + named(dst));
  File f(reinterpret_cast<std::intptr_t>(h), dst);
  f.set_times_and_mode(*st);
}

// ---- Handle, File ----

void Handle::reset() noexcept {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(h_, -1)));
}


std::size_t File::read(void* buf, std::size_t n) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_.get()), buf, want, &got, nullptr))
    fail_win(GetLastError(), "cannot read " + named(path()));
  return got;
}

std::size_t File::read_at(void* buf, std::size_t n, std::int64_t off) {
  OVERLAPPED ov{};
  const auto at = static_cast<std::uint64_t>(off);
  ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_.get()), buf, want, &got, &ov)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return 0;  // at or past the end
    fail_win(e, "cannot read " + named(path()));
  }
  return got;
}

void File::write_all(const void* buf, std::size_t n) {
  auto p = static_cast<const char*>(buf);
  while (n > 0) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_.get()), p, want, &put, nullptr))
      fail_win(GetLastError(), "cannot write " + named(path()));
    p += put;
    n -= put;
  }
}

FileStatus File::status() const {
  return status_of(reinterpret_cast<HANDLE>(handle_.get()), path());
}

// FlushFileBuffers needs write access, which a file opened for reading
// lacks; such a file is flushed through a second handle on the same open
// file (no path is looked up again).
void File::start_writeback(std::int64_t, std::int64_t) noexcept {}  // no such hint here

void File::sync() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_.get());
  if (FlushFileBuffers(h)) return;
  DWORD e = GetLastError();
  if (e != ERROR_ACCESS_DENIED) fail_win(e, "cannot flush " + named(path()));
  HANDLE w = ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (w == INVALID_HANDLE_VALUE) fail_win(GetLastError(), "cannot flush " + named(path()));
  BOOL ok = FlushFileBuffers(w);
  e = GetLastError();
  CloseHandle(w);
  if (!ok) fail_win(e, "cannot flush " + named(path()));
}

void File::set_times_and_mode(const FileStatus& from) {
  // Windows has no permission bits beyond the read-only attribute, and that
  // one is left alone: a read-only copy could not be replaced by the next
  // change.
  if (auto hook = chmod_hook.load()) (void)hook(handle_.get(), from.mode & 0777);
  FILETIME a = ft_of(from.atime_ns), m = ft_of(from.mtime_ns);
  if (!SetFileTime(reinterpret_cast<HANDLE>(handle_.get()), nullptr, &a, &m))
    fail_win(GetLastError(), "cannot set the times of " + named(path()));
}

void File::close() {
  if (handle_.get() == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_.release());
  if (!CloseHandle(h)) fail_win(GetLastError(), "cannot write " + named(path()));
}

// A folder opens too (backup semantics), and a device name would reach
// the device: both are refused before the first read.
File open_read(const fs::path& p) {
  // Opening may already fetch a cloud file's content: look first.
  const DWORD attrs = GetFileAttributesW(long_path(p).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && content_elsewhere(attrs)) fail_elsewhere(p);
  HANDLE h = open_handle(p, GENERIC_READ | FILE_READ_ATTRIBUTES, OPEN_EXISTING, true);
  if (h == INVALID_HANDLE_VALUE) fail_win(GetLastError(), "cannot open " + named(p));
  File f(reinterpret_cast<std::intptr_t>(h), p);
  if (GetFileType(h) != FILE_TYPE_DISK)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "cannot open " + named(p) + ": not a file");
  const FileKind kind = f.status().kind;
  if (kind == FileKind::Directory)
    throw std::system_error(std::make_error_code(std::errc::is_a_directory),
                            "cannot open " + named(p));
  if (kind != FileKind::Regular)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "cannot open " + named(p) + ": not a file");
  return f;
}

// The link check needs the handle of whatever is at `p` itself, so the file
// is opened without truncation, checked, and only then emptied or wound to
// its end.
File open_write(const fs::path& p, bool append) {
  check_leaf(p);
  FileKind kind = FileKind::Unknown;
  HANDLE h = open_entry(p, GENERIC_WRITE, OPEN_ALWAYS, kind);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // A folder there is usually refused before it can be looked at.
    DWORD attrs = GetFileAttributesW(long_path(p).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      throw std::system_error(std::make_error_code(std::errc::is_a_directory),
                              "cannot write " + named(p));
    fail_win(e, "cannot write " + named(p));
  }
  File f(reinterpret_cast<std::intptr_t>(h), p);
  if (kind == FileKind::Symlink)
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                            "cannot write " + named(p));
  if (kind == FileKind::Directory)
    throw std::system_error(std::make_error_code(std::errc::is_a_directory),
                            "cannot write " + named(p));
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, append ? FILE_END : FILE_BEGIN))
    fail_win(GetLastError(), "cannot write " + named(p));
  if (!append && !SetEndOfFile(h)) fail_win(GetLastError(), "cannot write " + named(p));
  return f;
}

void remove_file(const fs::path& p) {
  if (!DeleteFileW(checked(p).c_str()) && !absent_err(GetLastError()))
    fail_win(GetLastError(), "cannot remove " + named(p));
}

// ---- Dir: Windows has no openat, so the operations go by path below the
// folder's path and the held handle does not bind them to the folder as it
// does on Linux. Every name is checked for a link before use; a path
// changed between that check and the use is not caught. Every name is
// also checked for one Windows can hold: Win32 would otherwise read
// "report." as "report", or "nul.txt" as a device. ----

namespace {
fs::path entry_of(const fs::path& dir, std::string_view name) {
  fs::path n = path_from_utf8(name);
  check_name(n.native());
  return dir / n;
}
}  // namespace

// FILE_LIST_DIRECTORY is the same right as reading a file's data, so a file
// at `p` opens too: its kind is checked.
Dir Dir::open(const fs::path& p) {
  HANDLE h = open_handle(p, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, OPEN_EXISTING, true);
  if (h == INVALID_HANDLE_VALUE) fail_win(GetLastError(), "cannot open the folder " + named(p));
  Dir d(reinterpret_cast<std::intptr_t>(h), p);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info))
    fail_win(GetLastError(), "cannot open the folder " + named(p));
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                            "cannot open the folder " + named(p));
  return d;
}

Dir Dir::sub(std::string_view name) const {
  fs::path p = entry_of(path(), name);
  FileKind kind = FileKind::Unknown;
  HANDLE h = open_entry(p, FILE_LIST_DIRECTORY, OPEN_EXISTING, kind);
  if (h == INVALID_HANDLE_VALUE) fail_win(GetLastError(), "cannot open the folder " + named(p));
  Dir d(reinterpret_cast<std::intptr_t>(h), p);
  if (kind == FileKind::Symlink)
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                            "cannot open the folder " + named(p));
  if (kind != FileKind::Directory)
    throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                            "cannot open the folder " + named(p));
  return d;
}

Dir Dir::sub_make(std::string_view name, unsigned) const {
  fs::path p = entry_of(path(), name);
  if (!CreateDirectoryW(long_path(p).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    fail_win(GetLastError(), "cannot make the folder " + named(p));
  return sub(name);
}

void Dir::make(std::string_view name, unsigned mode) const { sub_make(name, mode); }

Dir Dir::dup() const {
  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle_.get()), GetCurrentProcess(),
                       &out, 0, FALSE, DUPLICATE_SAME_ACCESS))
    fail_win(GetLastError(), "cannot open the folder " + named(path()));
  return Dir(reinterpret_cast<std::intptr_t>(out), path_);
}

std::vector<Dir::Entry> Dir::list() const {
  std::vector<Entry> out;
  WIN32_FIND_DATAW fd;
  std::wstring pattern = long_path(path());
  pattern += pattern.ends_with(L'\\') ? L"*" : L"\\*";  // a drive's root ends in one
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return out;
    fail_win(e, "cannot list " + named(path()));
  }
  do {
    std::wstring n = fd.cFileName;
    if (n == L"." || n == L"..") continue;
    // The tag is in dwReserved0 for a reparse point. A file whose content
    // is elsewhere is left for its status read to decide about.
    FileKind k = content_elsewhere(fd.dwFileAttributes)
                     ? FileKind::Unknown
                     : kind_of(fd.dwFileAttributes, fd.dwReserved0);
    // A name that is not valid UTF-16 (a lone surrogate) has no UTF-8 form
    // and raises: the folder then counts as unreadable, never as empty.
    std::string name;
    try {
      name = utf8_of(fs::path(std::move(n)));
    } catch (...) {
      FindClose(h);
      throw;
    }
    out.push_back(Entry{std::move(name), k});
  } while (FindNextFileW(h, &fd));
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) fail_win(e, "cannot list " + named(path()));
  return out;
}

Dir::Listing Dir::list_packed() const {
  Listing out;
  for (const Entry& e : list()) out.add(e.name, e.kind);
  return out;
}

std::optional<FileStatus> Dir::stat(std::string_view name) const {
  // "." is the held folder itself, as fstatat() reads it (no name Windows
  // can hold, and a path would name whatever is there now).
  if (name == ".") return status_of(reinterpret_cast<HANDLE>(handle_.get()), path());
  return stat_path(entry_of(path(), name), false);
}

File Dir::open_read(std::string_view name) const {
  fs::path p = entry_of(path(), name);
  FileKind kind = FileKind::Unknown;
  HANDLE h = open_entry(p, GENERIC_READ, OPEN_EXISTING, kind);
  if (h == INVALID_HANDLE_VALUE) fail_win(GetLastError(), "cannot open " + named(p));
  File f(reinterpret_cast<std::intptr_t>(h), p);
  if (kind != FileKind::Regular || GetFileType(h) != FILE_TYPE_DISK)
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                            "cannot open " + named(p));
  return f;
}

// Opening looks at what is there anyway: nothing is saved by `seen`.
File Dir::open_read(std::string_view name, const FileStatus&) const { return open_read(name); }

File Dir::create(std::string_view name, unsigned) const {
  fs::path p = entry_of(path(), name);
  const std::wstring w = long_path(p);
  if (!DeleteFileW(w.c_str()) && !absent_err(GetLastError()))
    fail_win(GetLastError(), "cannot remove " + named(p));
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail_win(GetLastError(), "cannot create " + named(p));
  return File(reinterpret_cast<std::intptr_t>(h), p);
}

void Dir::move(std::string_view name, const Dir& to, std::string_view to_name, bool replace) const {
  fs::path a = entry_of(path(), name), b = entry_of(to.path(), to_name);
  move_path(a, b, replace, "cannot move " + named(a) + " to " + named(b));
}

void Dir::move_in(const fs::path& from, std::string_view name, bool replace) const {
  fs::path b = entry_of(path(), name);
  move_path(from, b, replace, "cannot move " + named(from) + " to " + named(b));
}

void Dir::unlink(std::string_view name) const {
  fs::path p = entry_of(path(), name);
  if (!DeleteFileW(long_path(p).c_str()) && !absent_err(GetLastError()))
    fail_win(GetLastError(), "cannot remove " + named(p));
}

bool Dir::rmdir(std::string_view name) const noexcept {
  try {
    return RemoveDirectoryW(long_path(entry_of(path(), name)).c_str()) != 0;
  } catch (...) {
    return false;
  }
}

void Dir::sync() const noexcept {}

void Dir::sync_checked() const {}  // NTFS journals renames itself

}  // namespace qvn::platform
#endif
