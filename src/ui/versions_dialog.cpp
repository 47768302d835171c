#include "ui/versions_dialog.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "qvnsync/api/files_api.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/platform/fs.h"
#include "qvnsync/service/sync_control.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/sides/names.h"
#include "ui/kit.h"
#include "ui/texts.h"

namespace qvn::ui {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> opt_text(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string current_folder() {
  std::error_code ec;
  const auto cwd = fs::current_path(ec);
  return ec ? std::string() : from_fs(cwd);
}

// A record with an id the service could have made (an integer or a text).
bool has_id(const Json& rec) {
  auto it = rec.find("id");
  return it != rec.end() && (it->is_number_integer() || it->is_string());
}

// A cloud id that names a file: none, 0 and the empty text do not.
bool usable(const std::optional<Id>& rid) {
  if (!rid) return false;
  return rid->is_int() ? rid->as_int() != 0 : !rid->as_text().empty();
}

// Every job needs the service's client as it is when the job runs.
std::shared_ptr<FilesAPI> client_of(SyncControl& svc) {
  auto api = svc.api();
  if (!api) throw std::runtime_error("This computer is not signed in.");
  return api;
}

QString item_text(const Json& v) {
  auto size = v.find("size");
  const QString bytes =
      size != v.end() && size->is_number() ? human(size->get<double>()) : QString("size unknown");
  return "Version " + shown_value(v, "version") + "  ·  saved " +
         shown_value(v, "saved_at") + "  ·  " + bytes;
}

// A new name beside `target` for its download: the engine's temporary
// prefix (so no scan of a linked folder picks it up), a random part (two
// saves to one target never share a file) and the start of the name.
fs::path temporary_beside(const fs::path& target) {
  const std::string name = from_fs(target.filename());
  std::random_device rd;
  for (int i = 0; i < 16; ++i) {
    char tag[10];
    std::snprintf(tag, sizeof tag, "%08x-", static_cast<unsigned>(rd()));
    const std::string tmp =
        utf8_prefix_bytes(std::string(TMP_PREFIX) + tag + utf8_prefix(name, 80), 255);
    fs::path p = target.parent_path() / to_fs(tmp);
    if (!platform::lstat_ns(p)) return p;
  }
  throw std::system_error(EEXIST, std::generic_category(),
                          "no free temporary name beside " + from_fs(target));
}

}  // namespace

VersionsPrompts& versions_prompts() {
  static VersionsPrompts p{
      [](QWidget* parent, const QString& caption, const QString& suggested) {
        return QFileDialog::getSaveFileName(parent, caption, suggested);
      },
      [](QWidget* parent, const QString& caption, const QString& start_dir) {
        return QFileDialog::getOpenFileName(parent, caption, start_dir);
      }};
  return p;
}

std::optional<std::string> path_inside(std::string_view path, std::string_view local,
                                       PathStyle style) {
  const std::string cwd = current_folder();
  const std::string file = absolute_form(path, cwd, style);
  const std::string folder = absolute_form(local, cwd, style);
  if (!lies_inside(file, folder, style)) return std::nullopt;
  const auto parts = split_path(file, style).parts;
  const std::size_t skip = split_path(folder, style).parts.size();
  std::string rel;
  for (std::size_t i = skip; i < parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += parts[i];
  }
  return rel;
}

void save_version_copy(FilesAPI& api, const Id& fid, const Id& version_id,
                       const std::string& sha, const fs::path& target) {
  const fs::path tmp = temporary_beside(target);
  try {
    DownloadOptions opt;
    if (!sha.empty()) opt.expect_sha = sha;
    opt.version_id = version_id;
    api.download(fid, tmp, opt);  // fsynced and checked; removed on a mismatch
    try {
      platform::replace_file(tmp, target);
    } catch (const std::system_error& e) {
      // Name the file the user chose, not our temporary one.
      throw std::system_error(e.code(), "Couldn't put the copy at " + from_fs(target));
    }
  } catch (...) {
    try {
      platform::remove_file(tmp);
    } catch (...) {  // the failure that matters is the one in flight
    }
    throw;
  }
  platform::fsync_dir(target.parent_path());
}

VersionsDialog::VersionsDialog(QWidget* parent, SyncControl& svc_, const Json& link_,
                               std::string path_)
    : QDialog(parent), svc(svc_), link(link_), path(std::move(path_)) {
  setWindowTitle("Old versions");
  setMinimumWidth(560);
  auto* lay = new QVBoxLayout(this);

  const std::optional<std::string> rel = path_inside(path, text_of(link, "local"));
  // Outside the folder (the window checks before it opens the dialog) the
  // file has no row; its path is shown as given.
  if (rel) row = svc.state().base_row(text_of(link, "id") + ":cloud", key(*rel));

  title = new QLabel("<b>" + shown(rel ? *rel : path).toHtmlEscaped() + "</b>");
  title->setTextFormat(Qt::RichText);
  lay->addWidget(title);
  list = new QListWidget;
  lay->addWidget(list);
  auto* buttons = new QHBoxLayout;
  restore_btn = new QPushButton("Restore this version");
  save_btn = flat(new QPushButton("Save a copy…"));
  // No default button: Return in the list must not act on it.
  restore_btn->setAutoDefault(false);
  save_btn->setAutoDefault(false);
  buttons->addWidget(restore_btn);
  buttons->addWidget(save_btn);
  lay->addLayout(buttons);
  msg = new QLabel;
  msg->setTextFormat(Qt::PlainText);  // the service's texts and paths, never markup
  msg->setWordWrap(true);
  lay->addWidget(msg);

  connect(restore_btn, &QPushButton::clicked, this,
          [this] { guarded("versions dialog: restore", [this] { restore(); }); });
  connect(save_btn, &QPushButton::clicked, this,
          [this] { guarded("versions dialog: save", [this] { save(); }); });

  if (!row || !usable(row->rid)) {
    msg->setText(NEVER_SYNCED);
    restore_btn->setEnabled(false);
    save_btn->setEnabled(false);
    return;
  }
  load(*row->rid);
}

void VersionsDialog::load(const Id& rid) {
  bg(
      this, [svc = &svc, rid] { return client_of(*svc)->versions(rid); },
      [this](Json answer) { fill(answer); }, [this](const QString& text) { msg->setText(text); });
}

void VersionsDialog::fill(const Json& answer) {
  auto file = answer.find("file");
  if (file == answer.end() || !file->is_object() || !has_id(*file)) {
    msg->setText("The server's answer about this file's versions was incomplete.");
    return;
  }
  cur = *file;
  auto versions = answer.find("versions");
  int shown_count = 0;
  if (versions != answer.end() && versions->is_array()) {
    for (const Json& v : *versions) {
      if (!v.is_object() || !has_id(v)) continue;
      auto* item = new QListWidgetItem(item_text(v), list);
      item->setData(Qt::UserRole, QString::fromStdString(v.dump()));
      ++shown_count;
    }
  }
  if (shown_count == 0) msg->setText(NO_VERSIONS);
}

std::optional<Json> VersionsDialog::_sel() const {
  QListWidgetItem* item = list->currentItem();
  // A current item that is not selected is only where keyboard focus
  // landed (Tab into the list): it was never picked.
  if (!item || !item->isSelected()) return std::nullopt;
  return Json::parse(item->data(Qt::UserRole).toString().toStdString());
}

void VersionsDialog::restore() {
  const std::optional<Json> v = _sel();
  if (!v || !cur) return;
  const Id fid = Id::from_json((*cur)["id"]);
  const Id vid = Id::from_json((*v)["id"]);
  const std::optional<std::string> base_sha = opt_text(*cur, "sha256");
  const QString done =
      "Restored version " + shown_value(*v, "version") + ". It will be copied here on the next sync.";
  // The sync is asked for even when the dialog has gone meanwhile: the
  // restore happened on the server all the same.
  QPointer<VersionsDialog> self(this);
  SyncControl* s = &svc;
  bg(
      nullptr,
      [s, fid, vid, base_sha] { client_of(*s)->restore_version(fid, vid, base_sha); },
      [self, s, done] {
        if (self) self->msg->setText(done);
        s->sync_now();
      },
      [self](const QString& text) {
        if (self) self->msg->setText(text);
      });
}

void VersionsDialog::save() {
  const std::optional<Json> v = _sel();
  if (!v || !cur) return;
  const QString suggested = shown(path) + " (version " + shown_value(*v, "version") + ")";
  const QString target = versions_prompts().save_file(this, "Save old version as", suggested);
  if (target.isEmpty()) return;
  const Id fid = Id::from_json((*cur)["id"]);
  const Id vid = Id::from_json((*v)["id"]);
  const std::string sha = opt_text(*v, "sha256").value_or("");
  bg(
      this,
      [s = &svc, fid, vid, sha, dest = to_fs(target.toStdString())] {
        save_version_copy(*client_of(*s), fid, vid, sha, dest);
      },
      [this, target] { msg->setText("Saved " + target); },
      [this](const QString& text) { msg->setText(text); });
}

}  // namespace qvn::ui
