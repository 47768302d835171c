#pragma once
// The system's wastebasket: Trash on Linux (freedesktop), the Recycle Bin on
// Windows. Deleted files go there so the user can restore them.
#include <filesystem>

namespace qvn::platform {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves one existing file (or link) to the wastebasket. On success it is
  // gone from its folder and can be restored from there; any failure,
  // including the facility being unavailable, raises std::system_error or
  // std::runtime_error and leaves the file where it was.
  virtual void move_to_trash(const std::filesystem::path& p) = 0;
};

// The wastebasket of this computer. Thread-safe.
Trash& system_trash();

}  // namespace qvn::platform
