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
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qvn::platform {

class FolderLock {
 public:
  // The lock, or nullopt when another process holds it. Raises
  // std::system_error naming the folder when it cannot be opened.
  static std::optional<FolderLock> try_lock(const std::filesystem::path& folder);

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
