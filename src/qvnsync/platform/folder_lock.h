#pragma once
// An exclusive lock on a folder, held while the object lives and released
// by the system when the process ends, however it ends. The program holds
// one on its data folder for its whole life, so two programs never share
// one state.db, whatever else fails.
//
//   auto lock = platform::FolderLock::try_lock(data_dir());
//   if (!lock) { ...another program holds the folder... }
//
// On Linux it is flock(2) on the folder itself (the shell's `flock -n DIR`
// sees it), opened close-on-exec so that a started program never inherits
// it. On Windows it is the file "instance.lock" in the folder, kept open
// without sharing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>

namespace qvn::platform {

class FolderLock {
 public:
  // The lock, or nullopt when another process holds it. Raises
  // std::system_error naming the folder when it cannot be opened.
  static std::optional<FolderLock> try_lock(const std::filesystem::path& folder);
  // try_lock, tried again every 20 ms for up to `patience`. Someone who
  // only looks at the lock (a script's `flock -n DIR true`) holds it for a
  // moment; a program holds it for its whole life. A start that would take
  // a look for a running program ends too early otherwise.
  static std::optional<FolderLock> lock_within(const std::filesystem::path& folder,
                                               std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (auto lock = try_lock(folder)) return lock;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  FolderLock(FolderLock&& o) noexcept : handle_(o.handle_) { o.handle_ = NONE; }
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  static constexpr std::intptr_t NONE = -1;
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a file descriptor, or a HANDLE on Windows
};

}  // namespace qvn::platform
