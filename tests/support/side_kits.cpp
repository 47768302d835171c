/*
 * Gives tests a sync side over a real folder or over the fake file service, and lets them change
 * the data behind it by slash-separated relative path. put, remove and the other helpers work
 * directly on the disk or on the service, not through the side. side() then builds a new side over
 * the current data, installs the fault hook and replaces the side given before, so references to
 * the earlier one must not be used again. Disk kits keep references to the State and the clock,
 * which must outlive them.
 */
#include "support/side_kits.h"

#include <stdexcept>

#include "qvnsync/core/path_text.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qvn::test {
namespace {

// Splits at each slash and keeps empty names: "Docs/a" gives "Docs" and "a", while an empty path
// gives one empty name. That is why folder() returns early for an empty path.
std::vector<std::string> names_of(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    out.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

}  // namespace

std::string kind_name(SideKind k) {
  switch (k) {
    case SideKind::Local: return "Local";
    case SideKind::Nas: return "Nas";
    case SideKind::Cloud: return "Cloud";
  }
  return "?";
}

BinTrash::BinTrash(fs::path bin) : bin_(std::move(bin)) {}

void BinTrash::move_to_trash(const fs::path& p) {
  fs::create_directories(bin_);
  // The number of earlier moves goes in front of the name, so two files called a.txt become
  // 0-a.txt and 1-a.txt instead of colliding. The move is recorded only after the rename
  // succeeded.
  fs::rename(p, bin_ / path_from_utf8(std::to_string(moved.size()) + "-" + utf8_of(p.filename())));
  moved.push_back(p);
}

// ---------------------------------------------------------------- disk

DiskKit::DiskKit(SideKind kind, fs::path root_, State& state, FakeClock& clock)
    : root(std::move(root_)),
      trash(root.parent_path() / path_from_utf8(utf8_of(root.filename()) + "-trash")),
      kind_(kind),
      state_(state),
      clock_(clock) {
  fs::create_directories(root);
}

void DiskKit::put(const std::string& rel, const std::string& content, double age_s) {
  fs::path p = root / path_from_utf8(rel);
  write_file(p, content);
  // The age counts back from the fake clock, the same one the sides get, not from real time: 60
  // gives a time 60,000,000,000 ns before it.
  std::int64_t ns = clock_.wall_ns() - static_cast<std::int64_t>(age_s * 1e9);
  set_mtime_ns(p, ns);
}

void DiskKit::make_folder(const std::string& rel) { fs::create_directories(root / path_from_utf8(rel)); }

void DiskKit::remove(const std::string& rel) { fs::remove_all(root / path_from_utf8(rel)); }

void DiskKit::vanish() { fs::remove_all(root); }

std::optional<std::string> DiskKit::read(const std::string& rel) const {
  // symlink_status does not follow links, so a link to a file gives nullopt, as do a folder and a
  // missing path.
  if (!fs::is_regular_file(fs::symlink_status(root / path_from_utf8(rel)))) return std::nullopt;
  return read_file(root / path_from_utf8(rel));
}

bool DiskKit::folder_exists(const std::string& rel) const {
  return fs::is_directory(fs::symlink_status(root / path_from_utf8(rel)));
}

SideRef DiskKit::side() {
  if (kind_ == SideKind::Nas)
    side_ = std::make_unique<NasSide>(utf8_of(root), state_, "NAS", clock_);
  else
    side_ = std::make_unique<DiskSide>(utf8_of(root), state_, "This computer", clock_,
                                       trash_instead ? trash_instead : &trash);
  side_->_fault = fault;
  return *side_;
}

// ---------------------------------------------------------------- cloud

CloudKit::CloudKit(FakeClock& clock) {
  // The account must exist before a token is issued for it, and the API client needs that token.
  files.add_account("ann", "secret");
  api = std::make_shared<FilesAPI>(files.base_url(), files.issue_token("ann"), 10, clock);
  tree = std::make_shared<CloudTree>(api);
  root_id = files.add_folder(std::nullopt, "Link");
}

// Walks down from the root, reusing folders that exist and adding those that don't. For "Docs/Old"
// it looks up "Link/Docs", then "Link/Docs/Old", and id always holds the parent for the next
// add_folder.
Id CloudKit::folder(const std::string& rel) {
  Id id = root_id;
  if (rel.empty()) return id;
  std::string path = "Link";
  for (const auto& name : names_of(rel)) {
    path = join(path, name);
    auto f = files.folder_at(path);
    id = f ? f->id : files.add_folder(id, name);
  }
  return id;
}

void CloudKit::put(const std::string& rel, const std::string& content, double) {
  // An existing file gets a new version under its old id. Otherwise the path is cut at its last
  // slash; "a.txt" has none, so its parent is empty and it lands directly in the root folder.
  if (auto f = files.file_at("Link/" + rel)) return files.add_version(f->id, content);
  auto slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
  files.add_file(folder(parent), rel.substr(slash == std::string::npos ? 0 : slash + 1), content);
}

void CloudKit::make_folder(const std::string& rel) { folder(rel); }

void CloudKit::remove(const std::string& rel) {
  // A path that names neither a file nor a folder is left alone without an error.
  if (auto f = files.file_at("Link/" + rel)) return files.trash_item(f->id);
  if (auto d = files.folder_at("Link/" + rel)) return files.trash_item(d->id);
}

// root_id keeps its value, so the next side() is built for a folder that is now in the trash.
void CloudKit::vanish() { files.trash_item(root_id); }

std::optional<std::string> CloudKit::read(const std::string& rel) const {
  auto f = files.file_at("Link/" + rel);
  if (!f) return std::nullopt;
  return files.content(f->id);
}

bool CloudKit::folder_exists(const std::string& rel) const {
  return files.folder_at("Link/" + rel).has_value();
}

std::optional<Id> CloudKit::file_id(const std::string& rel) const {
  auto f = files.file_at("Link/" + rel);
  return f ? std::optional<Id>(f->id) : std::nullopt;
}

SideRef CloudKit::side() {
  // put and remove change the service without telling the tree, so it is refreshed before a new
  // side is built on it.
  tree->refresh();
  side_ = std::make_unique<CloudSide>(api, tree, root_id);
  side_->_fault = fault;
  return *side_;
}

std::unique_ptr<SideKit> make_kit(SideKind kind, const fs::path& dir, State& state,
                                  FakeClock& clock) {
  // The two disk kinds use different subfolders, so both can share one dir. The cloud kit uses
  // neither dir nor state.
  switch (kind) {
    case SideKind::Local: return std::make_unique<DiskKit>(kind, dir / "local", state, clock);
    case SideKind::Nas: return std::make_unique<DiskKit>(kind, dir / "nas", state, clock);
    case SideKind::Cloud: return std::make_unique<CloudKit>(clock);
  }
  throw std::invalid_argument("no such side kind");
}

}  // namespace qvn::test
