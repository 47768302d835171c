#pragma once
// The checks a folder link must pass before the folder dialog accepts it:
// a real local folder, not the home folder or a drive, not around this
// app's own data folder, no overlap with another link, and a NAS folder
// that is reachable and apart from the local one.
//
//   FolderChoice c;
//   c.local = absolute_form(typed, cwd);  c.target = "nas";  c.nas = "/mnt/nas/x";
//   c.links = cfg.links();  c.home = from_fs(home_dir());  c.data = from_fs(data_dir());
//   FolderCheck r = check_folders(c);
//   if (!r.problem.empty()) show(r.problem);
//
// Threads: asks the disk (a NAS share may take long to answer), so the
// windows run it in a background job; it touches nothing shared.
#include <optional>
#include <string>

#include "qvnsync/core/json.h"
#include "ui/folder_paths.h"

namespace qvn::ui {

struct FolderChoice {
  std::string local;   // the local folder's absolute form; empty when none given
  std::string target;  // "cloud", "nas" or "both"
  std::string nas;     // the NAS folder as typed, white space stripped
  Json links = Json::array();       // the stored link records
  std::optional<Json> editing_id;   // edit mode: the `id` of the link being changed
  std::string home;    // the user's home folder; empty: none known
  std::string data;    // this app's data folder
};

struct FolderCheck {
  // The message of the first check that failed; empty when all passed.
  std::string problem;
  // The local folder's canonical form, when every check passed.
  std::string canonical_local;
};

// Runs the checks in their order and stops at the first that fails:
//  1. "Choose a folder on this computer." (empty, or no folder there; a
//     link to a folder counts as one)
//  2. "Pick a folder, not your whole home folder or drive."
//  3. "That folder contains this app's own settings folder; pick another."
//  4. "That folder overlaps one already syncing (<local as stored>)." for the
//     first stored link, enabled or not, whose folder is the same as, inside
//     or around this one (the edited link itself does not count)
//  5. only for target "nas" or "both": "The NAS folder can't be reached.
//     Check the path and that the share is connected."
//  6. and "The NAS folder can't be inside the computer folder (or the other
//     way round)."
// Folders are compared by their canonical forms, links followed.
FolderCheck check_folders(const FolderChoice& c);

}  // namespace qvn::ui
