#pragma once
// The Folders tab: a row per link and the five folder buttons (add,
// change, open, old versions, stop syncing). It reads the links from the
// settings and changes them itself; refresh() reloads the table.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "qvnsync/core/json.h"

class QPushButton;
class QTableWidget;

namespace qvn {
class Config;
class SyncControl;
}  // namespace qvn

namespace qvn::ui {

// The texts of a Folders table row: "On this computer", "Syncs with",
// "How" and "Status". A record the tab cannot read (not an object, or a
// field it needs missing or of the wrong type: id, local, target, mode;
// remote_name for a cloud target) gives placeholder texts with the status
// "Can't read this folder's settings", never an exception.
struct FolderRow {
  QString local;
  QString target;
  QString how;
  QString status;
};
FolderRow folder_row(const Json& link, const std::vector<std::string>& pending_keys);

class FoldersTab : public QWidget {
  Q_OBJECT
 public:
  // `cfg` and `svc` are shared and must outlive the tab.
  FoldersTab(Config& cfg, SyncControl& svc, QWidget* parent = nullptr);

  QTableWidget* table;  // a row per link; Qt::UserRole of every cell: the link's id
  QPushButton* add_btn;
  QPushButton* edit_btn;
  QPushButton* open_btn;
  QPushButton* versions_btn;
  QPushButton* remove_btn;

  // "Add folder…" while signed out: the window's setup wizard.
  std::function<void()> run_setup;

  // The table from the links and the service's held pairs.
  void refresh();

  // The link record of the selected row, or none.
  std::optional<Json> selected_link();
  void add_folder();
  void edit_folder();
  void remove_folder();
  void open_folder();
  void versions();

 private:
  // Runs `job` (it stores a new links list and may forget sync state),
  // then apply_settings, as one service job off the GUI thread; then
  // reloads the table. A failure is shown in a box; the steps before it
  // stay done.
  void change_links(std::function<void()> job);

  Config& cfg_;
  SyncControl& svc_;
};

}  // namespace qvn::ui
