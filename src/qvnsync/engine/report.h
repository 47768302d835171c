#pragma once
// What one sync run did: its counters and its lists of errors and warnings.
#include <cstdint>
#include <string>
#include <vector>

namespace qvn {

struct Report {
  std::int64_t uploaded = 0;       // files sent to the other side, new or replaced
  std::int64_t downloaded = 0;     // files brought to this computer
  std::int64_t deleted_here = 0;   // files removed on this computer
  std::int64_t deleted_there = 0;  // files removed on the other side
  std::int64_t conflicts = 0;      // files kept twice as a conflict copy
  // One per failed file or folder step: its relative path, ": ", the message.
  std::vector<std::string> errors;
  // The scans' messages about skipped names, this computer's first.
  std::vector<std::string> warnings;
  // Keys the plan left for a later run (busy entries, blind spots).
  std::int64_t busy = 0;

  // Everything that changed a file: busy, errors and warnings do not count.
  std::int64_t changes() const {
    return uploaded + downloaded + deleted_here + deleted_there + conflicts;
  }
};

}  // namespace qvn
