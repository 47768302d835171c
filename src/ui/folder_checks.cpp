#include "ui/folder_checks.h"

#include <filesystem>
#include <system_error>

namespace qvn::ui {

namespace {

// A folder is there (a link to a folder counts). Any failure to look,
// such as a share that does not answer, counts as no folder.
bool folder_exists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(to_fs(path), ec);
}

bool nested(const std::string& a, const std::string& b) {
  return same_path(a, b) || lies_inside(a, b) || lies_inside(b, a);
}

// The stored folder of a link record; empty when it has none we can read.
std::string stored_local(const Json& rec) {
  if (!rec.is_object()) return {};
  auto it = rec.find("local");
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_edited(const Json& rec, const std::optional<Json>& editing_id) {
  if (!editing_id || !rec.is_object()) return false;
  auto it = rec.find("id");
  return it != rec.end() && *it == *editing_id;
}

}  // namespace

FolderCheck check_folders(const FolderChoice& c) {
  FolderCheck r;
  if (!folder_exists(c.local)) {
    r.problem = "Choose a folder on this computer.";
    return r;
  }
  const std::string lp = canonical_form(c.local);

  if ((!c.home.empty() && same_path(lp, canonical_form(c.home))) || is_root(lp)) {
    r.problem = "Pick a folder, not your whole home folder or drive.";
    return r;
  }

  const std::string dd = canonical_form(c.data);
  if (same_path(dd, lp) || lies_inside(dd, lp)) {
    r.problem = "That folder contains this app's own settings folder; pick another.";
    return r;
  }

  if (c.links.is_array()) {
    for (const Json& rec : c.links) {
      if (is_edited(rec, c.editing_id)) continue;
      const std::string local = stored_local(rec);
      if (local.empty()) continue;  // names no folder: overlaps nothing
      if (nested(lp, canonical_form(local))) {
        r.problem = "That folder overlaps one already syncing (" + local + ").";
        return r;
      }
    }
  }

  if (c.target == "nas" || c.target == "both") {
    if (!folder_exists(c.nas)) {
      r.problem =
          "The NAS folder can't be reached. Check the path and that the share is connected.";
      return r;
    }
    if (nested(canonical_form(c.nas), lp)) {
      r.problem = "The NAS folder can't be inside the computer folder (or the other way round).";
      return r;
    }
  }
  r.canonical_local = lp;
  return r;
}

}  // namespace qvn::ui
