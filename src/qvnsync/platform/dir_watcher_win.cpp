// The directory watcher on Windows: ReadDirectoryChangesW over each whole
// subtree, overlapped, all roots on one I/O completion port served by one
// thread. A stop is a completion packet with key 0.
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/dir_watcher.h"
#include "qvnsync/platform/win_path.h"
#include "qvnsync/platform/win_text.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

// Changes only. The last-access time is left out: reading a file (our own
// hashing) would otherwise wake the sync loop.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                          FILE_NOTIFY_CHANGE_SECURITY;
// 64 KiB: the most a network share passes back at once.
constexpr DWORD kBufBytes = 64 * 1024;

std::mutex hook_m;
std::function<void(const DirWatcher&)>& ready_hook = *new std::function<void(const DirWatcher&)>;

std::system_error win_error(DWORD err, const std::string& what) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n ? to_utf8(std::wstring_view(msg, n)) : "error " + std::to_string(err);
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return std::system_error(static_cast<int>(err), std::system_category(), what + ": " + text);
}

struct Tree {
  std::string root;  // as given to add(), UTF-8
  DirWatcher::Handler handler;
  HANDLE dir = INVALID_HANDLE_VALUE;
  OVERLAPPED ov{};
  std::unique_ptr<DWORD[]> buf{new DWORD[kBufBytes / sizeof(DWORD)]};  // DWORD-aligned
  bool pending = false;     // a read is under way (its buffer is the kernel's)
  bool skip_new = false;    // the next new name belongs to a rename already reported
  ~Tree() {
    if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
  }
};

class RdcwWatcher final : public DirWatcher, public std::enable_shared_from_this<RdcwWatcher> {
 public:
  ~RdcwWatcher() override {
    if (port_) CloseHandle(port_);
  }
  void add(const fs::path& root, Handler handler) override;
  void set_notice(Notice) override {}  // no limit of watches here
  void start() override;
  void stop() noexcept override;

 private:
  void run() noexcept;
  bool arm(Tree& t);
  void deliver(Tree& t, const std::string& path);
  void handle(Tree& t, DWORD bytes);
  bool drain() noexcept;

  std::vector<std::unique_ptr<Tree>> trees_;
  HANDLE port_ = nullptr;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stop_sent_{false};
};

void RdcwWatcher::add(const fs::path& root, Handler handler) {
  if (started_) throw std::logic_error("folders are added before the watcher starts");
  auto t = std::make_unique<Tree>();
  t->root = utf8_of(root);
  t->handler = std::move(handler);
  t->dir = CreateFileW(long_path(root).c_str(), FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (t->dir == INVALID_HANDLE_VALUE) throw win_error(GetLastError(), "cannot watch " + t->root);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(t->dir, &info))
    throw win_error(GetLastError(), "cannot watch " + t->root);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    throw win_error(ERROR_DIRECTORY, "cannot watch " + t->root);
  trees_.push_back(std::move(t));
}

void RdcwWatcher::start() {
  if (started_ || stopping_.load()) return;
  port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!port_) throw win_error(GetLastError(), "cannot start watching folders");
  for (std::size_t k = 0; k < trees_.size(); ++k)
    if (!CreateIoCompletionPort(trees_[k]->dir, port_, static_cast<ULONG_PTR>(k + 1), 0)) {
      CloseHandle(trees_[k]->dir);  // this one stays unwatched
      trees_[k]->dir = INVALID_HANDLE_VALUE;
    }
  std::thread([self = shared_from_this()] { self->run(); }).detach();
  started_ = true;
}

void RdcwWatcher::stop() noexcept {
  stopping_.store(true);
  if (port_ && !stop_sent_.exchange(true)) PostQueuedCompletionStatus(port_, 0, 0, nullptr);
}

bool RdcwWatcher::arm(Tree& t) {
  if (t.dir == INVALID_HANDLE_VALUE) return false;
  t.ov = OVERLAPPED{};
  t.pending = ReadDirectoryChangesW(t.dir, t.buf.get(), kBufBytes, TRUE, kFilter, nullptr,
                                    &t.ov, nullptr) != 0;
  return t.pending;
}

void RdcwWatcher::deliver(Tree& t, const std::string& path) {
  if (stopping_.load(std::memory_order_relaxed)) return;
  try {
    t.handler(path);
  } catch (...) {
  }
}

void RdcwWatcher::handle(Tree& t, DWORD bytes) {
  if (bytes == 0) {  // the system's buffer overflowed: events were lost
    deliver(t, t.root);
    return;
  }
  const auto* base = reinterpret_cast<const BYTE*>(t.buf.get());
  for (DWORD off = 0;;) {
    const auto* fni = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + off);
    std::string path = t.root;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += to_utf8(std::wstring_view(fni->FileName, fni->FileNameLength / sizeof(WCHAR)));
    if (fni->Action == FILE_ACTION_RENAMED_OLD_NAME) {
      deliver(t, path);  // a rename is reported once, by its old name
      t.skip_new = true;
    } else if (fni->Action == FILE_ACTION_RENAMED_NEW_NAME && t.skip_new) {
      t.skip_new = false;
    } else {
      deliver(t, path);
    }
    if (!fni->NextEntryOffset) break;
    off += fni->NextEntryOffset;
  }
}

// Cancels the reads under way and waits for the system to hand their
// buffers back. False when it did not within a few seconds.
bool RdcwWatcher::drain() noexcept {
  std::size_t pending = 0;
  for (auto& t : trees_)
    if (t->pending) {
      CancelIoEx(t->dir, &t->ov);
      ++pending;
    }
  while (pending > 0) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, 5000);
    if (!ok && !ov) return false;  // timed out
    if (key == 0 || key > trees_.size()) continue;
    trees_[key - 1]->pending = false;
    --pending;
  }
  return true;
}

void RdcwWatcher::run() noexcept {
  try {
    for (auto& t : trees_) arm(*t);
    if (!stopping_.load()) {
      std::function<void(const DirWatcher&)> hook;
      {
        std::lock_guard lk(hook_m);
        hook = ready_hook;
      }
      if (hook) hook(*this);
    }
    while (!stopping_.load()) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, INFINITE);
      if (key == 0 && !ov) break;  // stop
      if (!ov || key == 0 || key > trees_.size()) continue;
      Tree& t = *trees_[key - 1];
      t.pending = false;
      if (stopping_.load()) break;
      DWORD err = ok ? ERROR_SUCCESS : GetLastError();
      if (err == ERROR_SUCCESS) {
        handle(t, bytes);
      } else {
        deliver(t, t.root);  // lost events, or the folder is gone
        // Anything but lost events ends this folder's watching (until the
        // watcher is rebuilt) rather than fail again and again.
        if (err != ERROR_NOTIFY_ENUM_DIR) continue;
      }
      if (!arm(t)) deliver(t, t.root);  // the folder went away: say so once
    }
  } catch (...) {
  }
  if (!drain()) {
    // A read the system never gave back still owns its buffer: keep
    // everything alive rather than let the kernel write into freed memory.
    new std::shared_ptr<RdcwWatcher>(shared_from_this());
    return;
  }
  for (auto& t : trees_) {
    if (t->dir != INVALID_HANDLE_VALUE) CloseHandle(t->dir);
    t->dir = INVALID_HANDLE_VALUE;
  }
}

}  // namespace

std::shared_ptr<DirWatcher> make_dir_watcher() { return std::make_shared<RdcwWatcher>(); }

namespace testing {
void set_ready_hook(std::function<void(const DirWatcher&)> hook) {
  std::lock_guard lk(hook_m);
  ready_hook = std::move(hook);
}
void set_watch_budget(long) {}  // no limit of watches here
}  // namespace testing

}  // namespace qvn::platform
#endif
