#pragma once
// WriteFaults: counts the operations a side announces to its fault seam
// and makes chosen calls fail, for tests that break a write part-way.
//
//   WriteFaults faults;
//   faults.at("place", 2, WriteFaults::os_error(ENOSPC));  // the 2nd place fails
//   faults.at("make_dir", 1, [&](const std::string&) { stop = true; });
//   nas._fault = faults.seam();                            // any side's _fault
//   ... run ...
//   EXPECT_EQ(faults.calls("place"), 3);
//   EXPECT_EQ(faults.log[0], (WriteFaults::Call{"make_dir", "a"}));
//
// The operation names are those of DiskSide::_fault and CloudSide::_fault
// ("make_dir", "tmp_for", "place", "rename", "remove", "trash", "keep",
// "rmdir", "upload", "copy", "download"; scans add "list", "stat", "open").
// An action runs before the operation touches anything; what it raises,
// the operation raises. The object must outlive the sides that call it.
// Sides may call the seam from several threads at once (both scans of a
// run, transfers); the n-th call is then the n-th to arrive. Set the
// actions up before the sides run, and read `log` after they are done.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvnsync/core/errors.h"

namespace qvn::test {

class WriteFaults {
 public:
  using Act = std::function<void(const std::string& rel)>;
  using Call = std::pair<std::string, std::string>;  // (operation, relative path)

  // The n-th call (from 1) of `op` runs `act`; n = 0 means every call.
  WriteFaults& at(const std::string& op, int nth, Act act);
  // The seam to install as a side's _fault.
  std::function<void(std::string_view, const std::string&)> seam();
  // How many times `op` was called so far.
  int calls(std::string_view op) const;

  // Every call in order.
  std::vector<Call> log;

  // Ready-made actions: an operating-system error with this errno (its
  // text names the path), or an ApiError of this kind.
  static Act os_error(int err);
  static Act api_error(ErrorKind kind, std::string message, int status = 0);

 private:
  mutable std::mutex m_;  // log and count_
  std::map<std::string, int, std::less<>> count_;
  std::vector<std::pair<std::pair<std::string, int>, Act>> acts_;
};

}  // namespace qvn::test
