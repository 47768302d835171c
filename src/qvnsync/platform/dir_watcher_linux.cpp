// The directory watcher on Linux: inotify.
//
// inotify watches single folders, so each watched tree gets a watch on
// every folder below it. One inotify instance per tree (its events, its
// overflow and its watch numbers stay its own), one thread for all trees,
// an eventfd to stop that thread. The thread sets up the watches below each
// root (the walk can be long) and keeps them in step: a new or moved-in
// folder is walked and watched, a folder moved out is unwatched, a renamed
// one has its paths renamed, and IN_IGNORED drops a watch the kernel ended.
#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qvnsync/core/errors.h"
#include "qvnsync/platform/dir_watcher.h"
#include "qvnsync/platform/fs.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

// Changes only: no IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE, so reading a
// file (our own hashing) is no event. IN_EXCL_UNLINK: nothing from files
// that were deleted while still open.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;
// A root also reports its own deletion or rename: no parent of it is
// watched to say so.
constexpr std::uint32_t kRootMask = kMask | IN_DELETE_SELF | IN_MOVE_SELF;

constexpr const char* kLimitText =
    "Some folders are not watched for changes: the system's limit of watched folders "
    "(fs.inotify.max_user_watches) is reached. Changes there are synced on the timer.";

std::mutex hook_m;
// Never destroyed: a detached watcher thread may still read it at exit.
std::function<void(const DirWatcher&)>& ready_hook = *new std::function<void(const DirWatcher&)>;
std::atomic<long> watch_budget{-1};

int add_watch(int ifd, const char* path, std::uint32_t mask) {
  for (long b = watch_budget.load(); b >= 0;) {
    if (b == 0) {
      errno = ENOSPC;
      return -1;
    }
    if (watch_budget.compare_exchange_weak(b, b - 1)) break;
  }
  return ::inotify_add_watch(ifd, path, mask);
}

void call_ready_hook(const DirWatcher& w) {
  std::function<void(const DirWatcher&)> hook;
  {
    std::lock_guard lk(hook_m);
    hook = ready_hook;
  }
  if (hook) hook(w);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// True when `p` is `dir` or lies below it.
bool within(const std::string& p, const std::string& dir) {
  return p.size() >= dir.size() && p.compare(0, dir.size(), dir) == 0 &&
         (p.size() == dir.size() || p[dir.size()] == '/' || (!dir.empty() && dir.back() == '/'));
}

struct Event {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  std::string_view name;
};

// One watched folder and everything below it.
struct Tree {
  std::string root;  // as given to add()
  DirWatcher::Handler handler;
  Handle fd;                                   // its inotify instance
  std::unordered_map<int, std::string> dirs;   // watch -> folder path
  // Cookies of moves whose old name went out while the new name had not
  // arrived yet (the two halves of a rename can come in separate reads).
  std::array<std::uint32_t, 16> moved_from{};
  std::size_t next_cookie = 0;
};

class InotifyWatcher final : public DirWatcher,
                             public std::enable_shared_from_this<InotifyWatcher> {
 public:
  void add(const fs::path& root, Handler handler) override;
  void set_notice(Notice notice) override;
  void start() override;
  void stop() noexcept override;

 private:
  void run() noexcept;
  void read_tree(Tree& t);
  void handle(Tree& t, const std::vector<Event>& evs, std::size_t& i);
  void deliver(Tree& t, const std::string& path);
  void walk_root(Tree& t);
  void walk_new(Tree& t, const std::string& path, bool report);
  void walk(Tree& t, int top_fd, const std::string& top, bool report);
  bool watch_fd(Tree& t, int fd, const std::string& path);
  void unwatch_below(Tree& t, const std::string& dir);
  void rename_below(Tree& t, const std::string& from, const std::string& to);
  void limit_reached();

  std::vector<Tree> trees_;  // fixed before start(); the thread's alone afterwards
  Notice notice_;
  Handle stop_fd_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> limit_told_{false};
  bool limit_hit_ = false;  // during add(), told once the thread runs
  std::vector<Event> evs_;
  alignas(inotify_event) char buf_[64 * 1024];
};

void InotifyWatcher::add(const fs::path& root, Handler handler) {
  if (started_) throw std::logic_error("folders are added before the watcher starts");
  Tree t;
  t.root = root.native();
  t.handler = std::move(handler);
  t.fd = Handle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (t.fd.get() < 0) {
    int err = errno;
    t.fd.release();
    if (err == EMFILE) limit_hit_ = true;
    throw_os_error(err, "cannot watch " + t.root);
  }
  // The root itself may be a link to a folder, as the user chose it; only
  // links below it are never followed.
  int wd = add_watch(static_cast<int>(t.fd.get()), t.root.c_str(), kRootMask);
  if (wd < 0) {
    int err = errno;
    if (err == ENOSPC) {
      limit_hit_ = true;
      throw_os_error(err, "cannot watch " + t.root + " (the system's limit of watched folders)");
    }
    throw_os_error(err, "cannot watch " + t.root);
  }
  t.dirs.emplace(wd, t.root);
  trees_.push_back(std::move(t));
}

void InotifyWatcher::set_notice(Notice notice) { notice_ = std::move(notice); }

void InotifyWatcher::start() {
  if (started_ || stopping_.load()) return;
  stop_fd_ = Handle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop_fd_.get() < 0) {
    int err = errno;
    stop_fd_.release();
    throw_os_error(err, "cannot start watching folders");
  }
  std::thread([self = shared_from_this()] { self->run(); }).detach();
  started_ = true;
}

void InotifyWatcher::stop() noexcept {
  stopping_.store(true);
  if (stop_fd_.get() >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(static_cast<int>(stop_fd_.get()), &one, sizeof one);
  }
}

void InotifyWatcher::limit_reached() {
  if (limit_told_.exchange(true) || !notice_) return;
  try {
    notice_(kLimitText);
  } catch (...) {
  }
}

void InotifyWatcher::deliver(Tree& t, const std::string& path) {
  if (stopping_.load(std::memory_order_relaxed)) return;
  try {
    t.handler(path);
  } catch (...) {  // a handler's failure must not end the watching
  }
}

void InotifyWatcher::run() noexcept {
  try {
    if (limit_hit_) limit_reached();
    for (Tree& t : trees_) walk_root(t);
    if (!stopping_.load()) call_ready_hook(*this);
    std::vector<pollfd> pfds;
    pfds.push_back({static_cast<int>(stop_fd_.get()), POLLIN, 0});
    for (Tree& t : trees_) pfds.push_back({static_cast<int>(t.fd.get()), POLLIN, 0});
    while (!stopping_.load()) {
      int n = ::poll(pfds.data(), pfds.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (pfds[0].revents & POLLIN)) break;
      for (std::size_t k = 1; k < pfds.size() && !stopping_.load(); ++k)
        if (pfds[k].revents & POLLIN) read_tree(trees_[k - 1]);
    }
  } catch (...) {
  }
  // Closing the instances ends their watches now rather than when the
  // caller drops its handle.
  for (Tree& t : trees_) t.fd.reset();
}

// Reads and handles one bufferful; poll() comes back at once while more
// is queued, so the trees take turns and a stop is seen between buffers.
void InotifyWatcher::read_tree(Tree& t) {
  ssize_t n;
  do n = ::read(static_cast<int>(t.fd.get()), buf_, sizeof buf_);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return;
  evs_.clear();
  for (ssize_t off = 0; off < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf_ + off);
    evs_.push_back({e->wd, e->mask, e->cookie,
                    e->len ? std::string_view(e->name) : std::string_view()});
    off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  for (std::size_t i = 0; i < evs_.size() && !stopping_.load(); ++i) handle(t, evs_, i);
}

// Handles evs[i]; moves `i` past an event it consumed along with it.
void InotifyWatcher::handle(Tree& t, const std::vector<Event>& evs, std::size_t& i) {
  const Event& ev = evs[i];
  if (ev.mask & IN_Q_OVERFLOW) {
    // Events were lost, new folders among them perhaps: say so for the
    // whole tree and pick up every folder again.
    deliver(t, t.root);
    walk_root(t);
    return;
  }
  auto it = t.dirs.find(ev.wd);
  if (it == t.dirs.end()) return;  // unwatched meanwhile
  if (ev.mask & IN_IGNORED) {
    t.dirs.erase(it);
    return;
  }
  const std::string path = ev.name.empty() ? it->second : join(it->second, ev.name);
  const bool is_dir = ev.mask & IN_ISDIR;

  if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {  // the root itself
    deliver(t, path);
    // Renamed away: its paths are stale, and it stays unwatched until the
    // watcher is rebuilt. Deleted: the kernel ends the watch itself.
    if (ev.mask & IN_MOVE_SELF) unwatch_below(t, t.root);
    return;
  }
  if (ev.mask & IN_MOVED_FROM) {
    deliver(t, path);  // a move is reported once, by its old path
    const bool paired = i + 1 < evs.size() && (evs[i + 1].mask & IN_MOVED_TO) &&
                        evs[i + 1].cookie == ev.cookie;
    if (!paired) {
      t.moved_from[t.next_cookie++ % t.moved_from.size()] = ev.cookie;
      if (is_dir) unwatch_below(t, path);  // gone from the tree, for now
      return;
    }
    const Event& to = evs[++i];
    auto dst = t.dirs.find(to.wd);
    if (is_dir && dst != t.dirs.end()) rename_below(t, path, join(dst->second, to.name));
    else if (is_dir) unwatch_below(t, path);
    return;
  }
  if (ev.mask & IN_MOVED_TO) {
    bool reported = false;
    for (auto& c : t.moved_from)
      if (ev.cookie != 0 && c == ev.cookie) {
        c = 0;
        reported = true;
      }
    if (!reported) deliver(t, path);  // moved in from outside the tree
    if (is_dir) walk_new(t, path, false);
    return;
  }
  deliver(t, path);
  // A new folder: watch it and what is in it already. What was written
  // into it before its watch existed is reported from the listing.
  if (is_dir && (ev.mask & IN_CREATE)) walk_new(t, path, true);
}

void InotifyWatcher::walk_root(Tree& t) {
  int fd = ::open(t.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Again after an overflow: the root's watch is kept or renewed.
  int wd = add_watch(static_cast<int>(t.fd.get()), t.root.c_str(), kRootMask);
  if (wd >= 0) t.dirs[wd] = t.root;
  else if (errno == ENOSPC) limit_reached();
  walk(t, fd, t.root, false);
}

void InotifyWatcher::walk_new(Tree& t, const std::string& path, bool report) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // gone again, or a link
  if (!watch_fd(t, fd, path)) {
    ::close(fd);
    return;
  }
  walk(t, fd, path, report);
}

// Watches every folder below the open folder `top_fd` (itself already
// watched) and closes it. Folders are opened one inside the other without
// following links, so a link never leads the walk out of the tree. With
// `report`, every item found is delivered as an event.
void InotifyWatcher::walk(Tree& t, int top_fd, const std::string& top, bool report) {
  struct Frame {
    DIR* dir;
    std::string path;
  };
  std::vector<Frame> stack;
  auto push = [&](int fd, std::string path) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    stack.push_back({d, std::move(path)});
  };
  push(top_fd, top);
  while (!stack.empty()) {
    if (stopping_.load(std::memory_order_relaxed)) {
      for (Frame& f : stack) ::closedir(f.dir);
      return;
    }
    DIR* d = stack.back().dir;
    const dirent* e = ::readdir(d);
    if (!e) {
      ::closedir(d);
      stack.pop_back();
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = join(stack.back().path, name);
    if (report) deliver(t, path);
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // a file, a link, gone, or not ours to read
    if (!watch_fd(t, fd, path)) {
      ::close(fd);
      continue;
    }
    push(fd, std::move(path));
  }
}

// Watches the folder open as `fd`. Through /proc/self/fd the watch lands
// on exactly the folder that was opened without following a link, even if
// its path has changed meanwhile.
bool InotifyWatcher::watch_fd(Tree& t, int fd, const std::string& path) {
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const int ifd = static_cast<int>(t.fd.get());
  int wd = add_watch(ifd, proc, kMask);
  if (wd < 0 && errno == ENOENT)  // no /proc: by path, still not following
    wd = add_watch(ifd, path.c_str(), kMask | IN_DONT_FOLLOW);
  if (wd < 0) {
    if (errno == ENOSPC) limit_reached();
    return false;
  }
  t.dirs[wd] = path;
  return true;
}

void InotifyWatcher::unwatch_below(Tree& t, const std::string& dir) {
  for (auto it = t.dirs.begin(); it != t.dirs.end();) {
    if (within(it->second, dir)) {
      ::inotify_rm_watch(static_cast<int>(t.fd.get()), it->first);
      it = t.dirs.erase(it);
    } else {
      ++it;
    }
  }
}

void InotifyWatcher::rename_below(Tree& t, const std::string& from, const std::string& to) {
  for (auto& [wd, p] : t.dirs)
    if (within(p, from)) p = to + p.substr(from.size());
}

}  // namespace

std::shared_ptr<DirWatcher> make_dir_watcher() { return std::make_shared<InotifyWatcher>(); }

namespace testing {
void set_ready_hook(std::function<void(const DirWatcher&)> hook) {
  std::lock_guard lk(hook_m);
  ready_hook = std::move(hook);
}
void set_watch_budget(long n) { watch_budget.store(n < 0 ? -1 : n); }
}  // namespace testing

}  // namespace qvn::platform

#elif !defined(_WIN32)
#include "qvnsync/platform/dir_watcher.h"

namespace qvn::platform {
// No watcher on this system: rounds come from the timer.
std::shared_ptr<DirWatcher> make_dir_watcher() { return nullptr; }
namespace testing {
void set_ready_hook(std::function<void(const DirWatcher&)>) {}
void set_watch_budget(long) {}
}  // namespace testing
}  // namespace qvn::platform
#endif
