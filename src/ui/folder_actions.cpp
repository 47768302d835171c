// The Folders tab's buttons: add, change, open, old versions, stop syncing.
// Each finds the selected link itself when it runs.
//
// Every change of the links takes three steps in this order: a new list is
// assigned to the `links` setting (which saves the file), the service
// applies the settings, and the tab reloads. The first two (with any
// forgetting of sync state, which may take a while for a large folder) run
// as one service job, off the GUI thread and after every change before it;
// the new list is built there, from the list as it is then. The stored list
// and its records are never changed in place: each change builds a new
// list from a copy, so a sync round that took the old records keeps them
// as they were. A failing step ends the change there and is shown; the
// steps before it stay done.
#include <filesystem>
#include <string>

#include <QDesktopServices>
#include <QMessageBox>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QUrl>

#include "qvnsync/product.h"
#include "qvnsync/service/sync_control.h"
#include "qvnsync/storage/config.h"
#include "qvnsync/storage/state.h"
#include "ui/folder_dialog.h"
#include "ui/folder_paths.h"
#include "ui/kit.h"
#include "ui/folders_tab.h"
#include "ui/texts.h"
#include "ui/versions_dialog.h"

namespace qvn::ui {

namespace {

// The links with every record of id `id` replaced by `with` (or left out
// when `with` is null); the other records are copied as they are.
Json links_without(const Json& links, const std::string& id, const Json* with) {
  Json out = Json::array();
  for (const Json& l : links) {
    if (l.is_object() && text_of(l, "id") == id) {
      if (with) out.push_back(*with);
    } else {
      out.push_back(l);
    }
  }
  return out;
}

}  // namespace

// The current row counts only while it is selected: a table that merely
// has keyboard focus on a row (Tab) has nothing selected, and a button
// must not act on a row the user never picked.
std::optional<Json> FoldersTab::selected_link() {
  const int row = table->currentRow();
  if (row < 0) return std::nullopt;
  const QTableWidgetItem* cell = table->item(row, 0);
  if (!cell || !cell->isSelected()) return std::nullopt;
  const std::string id = cell->data(Qt::UserRole).toString().toStdString();
  for (const Json& link : cfg_.links()) {
    if (link.is_object() && link.contains("id") && link["id"] == id) return link;
  }
  return std::nullopt;
}

void FoldersTab::add_folder() {
  const auto api = svc_.api();
  if (!api) {  // signed out: the wizard signs in and offers a folder
    if (run_setup) run_setup();
    return;
  }
  std::optional<Json> added;
  {
    FolderDialog dlg(window(), cfg_, api);
    if (dlg.exec() == QDialog::Accepted) added = dlg.result_link;
  }
  if (!added) return;
  Config& cfg = cfg_;
  change_links([&cfg, added = std::move(*added)] {
    Json links = cfg.links();
    links.push_back(added);
    cfg.set("links", std::move(links));
  });
}

void FoldersTab::edit_folder() {
  const auto link = selected_link();
  if (!link) return;
  const std::string id = text_of(*link, "id");
  std::optional<Json> edited;
  bool nas_changed = false;
  {
    FolderDialog dlg(window(), cfg_, svc_.api(), Json(*link));  // the dialog edits a copy
    if (dlg.exec() != QDialog::Accepted || !dlg.link) return;
    edited = dlg.link;
    nas_changed = dlg.nas_path_changed();
  }
  // The old NAS folder's base must never meet the new folder: a file the
  // new folder lacks would read as deleted there. Forgotten before the new
  // list is stored, so a save that fails (its list stays in memory, where
  // the next round finds it) cannot leave the old base behind.
  Config& cfg = cfg_;
  SyncControl& svc = svc_;
  change_links([&cfg, &svc, id, nas_changed, edited = std::move(*edited)] {
    if (nas_changed) svc.state().forget_link(id + ":nas");
    cfg.set("links", links_without(cfg.links(), id, &edited));
  });
}

void FoldersTab::remove_folder() {
  const auto link = selected_link();
  if (!link) return;
  const std::string id = text_of(*link, "id");
  QMessageBox box(QMessageBox::Question, QString::fromUtf8(APP_NAME),
                  "Stop syncing " + shown(text_of(*link, "local")) +
                      "?\n\nNothing is deleted: the files stay on this computer and in "
                      "Quilvane Files.",
                  QMessageBox::Yes | QMessageBox::No, window());
  box.setTextFormat(Qt::PlainText);  // a folder's name is never markup
  if (box.exec() != QMessageBox::Yes) return;
  Config& cfg = cfg_;
  SyncControl& svc = svc_;
  change_links([&cfg, &svc, id] {
    cfg.set("links", links_without(cfg.links(), id, nullptr));
    // Only the sync state's rows go; no file on any side is touched.
    for (const char* side : {"cloud", "nas"}) svc.state().forget_link(id + ":" + side);
  });
}

void FoldersTab::change_links(std::function<void()> job) {
  SyncControl& svc = svc_;
  bg_service(
      this,
      [&svc, job = std::move(job)] {
        job();
        svc.apply_settings();
      },
      [this] { refresh(); },
      [this](const QString& text) {
        refresh();
        QMessageBox box(QMessageBox::Warning, QString::fromUtf8(APP_NAME),
                        "The folder change couldn't be finished: " + text, QMessageBox::Ok,
                        window());
        box.setTextFormat(Qt::PlainText);
        box.exec();
      });
}

// Only a folder on this computer is handed to the desktop: an absolute
// path, as a file: URL without a host.
void FoldersTab::open_folder() {
  const auto link = selected_link();
  if (!link) return;
  const std::string local = text_of(*link, "local");
  if (local.empty() || !to_fs(local).is_absolute()) return;
  const std::filesystem::path p = to_fs(local).lexically_normal();
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(from_fs(p)));
  if (!url.isLocalFile() || (!IS_WIN && !url.host().isEmpty())) return;
  QDesktopServices::openUrl(url);
}

void FoldersTab::versions() {
  const auto link = selected_link();
  const std::string target = link ? text_of(*link, "target") : std::string();
  if (target != "cloud" && target != "both") {
    QMessageBox::information(window(), QString::fromUtf8(APP_NAME),
                             "Pick a folder that syncs with Quilvane Files first.");
    return;
  }
  const std::string local = text_of(*link, "local");
  const QString chosen = versions_prompts().open_file(window(), "Which file?", shown(local));
  if (chosen.isEmpty()) return;
  const std::string path = chosen.toStdString();
  if (!path_inside(path, local)) {
    QMessageBox::information(window(), QString::fromUtf8(APP_NAME),
                             "That file isn't in this synced folder.");
    return;
  }
  VersionsDialog dlg(window(), svc_, *link, path);
  dlg.exec();
}

}  // namespace qvn::ui
