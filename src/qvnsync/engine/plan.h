#pragma once
// The vocabulary of a sync run: its mode, the actions a plan holds, the
// plan itself, the mass-delete thresholds and the user's approval of held
// deletions.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qvn {

// "sync": two-way. "backup": one-way from this computer; it never deletes
// and never brings anything here.
enum class Mode { Sync, Backup };
// The mode a text names; anything but "sync" or "backup" is a programming
// error and raises std::invalid_argument with no text.
Mode mode_of(std::string_view text);
std::string_view mode_text(Mode m) noexcept;

// What the run does with one path key. Each has the handler LinkSync::_<name>.
enum class Action {
  PushNew,      // "push_new": this computer's file goes to the other side as a new file
  PushReplace,  // "push_replace": it replaces the other side's, while that is still the base version
  Pull,         // "pull": the other side's file comes here
  Record,       // "record": the base row is written from the entries; no file is touched
  Forget,       // "forget": the base row goes; no file is touched
  Conflict,     // "conflict": both versions are kept, one under a conflict name
  DeleteHere,   // "delete_here": this computer's file goes to the Trash
  DeleteThere,  // "delete_there": the other side's file goes to its trash or keep folder
};
// The action's name as logs and tests spell it ("push_new", ...).
std::string_view action_name(Action a) noexcept;

struct PlanItem {
  Action action;
  std::string key;  // path key
  friend bool operator==(const PlanItem&, const PlanItem&) = default;
};

// The plan of a run: items in ascending byte order of the key (code-point
// order of the UTF-8 text), at most one per key, and the number of keys
// left alone because an entry was busy, lies in a blind spot, or is a file
// that waits until a folder at its path (or a file at one of its folders'
// paths) on the receiving side is gone.
struct Plan {
  std::vector<PlanItem> items;
  std::int64_t busy = 0;
};

// A run is held when it plans at least MASS_DELETE_MIN deletions (both
// sides together) and more than a quarter of the pair's base rows:
// n >= MASS_DELETE_MIN and n * MASS_DELETE_PARTS > max(1, base rows).
inline constexpr std::int64_t MASS_DELETE_MIN = 20;
inline constexpr std::int64_t MASS_DELETE_PARTS = 4;  // the share is 1/4

// The user's answer "yes" to a held run. The sync service builds it from the
// held MassDelete: Approval{true, {held.keys.begin(), held.keys.end()}}.
// The guard then lets exactly those deletions through and counts every other
// planned deletion against its thresholds as usual, so nothing the user was
// not shown rides along. Without `approve_deletes` the keys are ignored.
struct Approval {
  bool approve_deletes = false;
  std::unordered_set<std::string> keys;  // path keys of the approved deletions
};

}  // namespace qvn
