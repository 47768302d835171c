#pragma once
// The main window: a header with the status line, "Sync now" and "Pause",
// and four tabs (Folders, Activity, Settings, Account). It steers the sync
// service only through SyncControl and shows what the service reports
// through the bridge.
//
//   MainWindow win(cfg, svc, bridge, icon);   // filled, wired, not shown
//   win.show();
//
// One file per part of the window: main_window.cpp (the frame, pause,
// setup, show, close), window_events.cpp (the status line and the
// service's events), folders_tab.cpp (the Folders table and refresh_all),
// folder_actions.cpp (the Folders tab's buttons), activity_tab.cpp,
// settings_tab.cpp and account_tab.cpp.
//
// Reloading: refresh_all brings the Folders table, the Settings widgets and
// the Account text up to date from the settings. It runs after the window
// is built, after the setup wizard, after a held deletion was answered,
// after a sign-out and after every change of the links; never on a timer.
// The 3-second timer runs tick only.
//
// Threads: the GUI thread only. The bridge's signals reach on_status and
// on_event queued, in the order the service sent them, also while a modal
// box of the window waits for an answer (a further held deletion then opens
// its own box over the first).
#include <cstdint>
#include <functional>
#include <optional>

#include <QMainWindow>
#include <QString>

#include "qvnsync/core/json.h"
#include "qvnsync/service/events.h"

class QCloseEvent;
class QIcon;
class QLabel;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTimer;

namespace qvn {
struct ActivityRow;
class Config;
class SyncControl;
}  // namespace qvn

namespace qvn::ui {

class Bridge;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // `cfg`, `svc` and `bridge` are shared and must outlive the window; the
  // window keeps neither the bridge nor the icon.
  MainWindow(Config& cfg, SyncControl& svc, Bridge& bridge, const QIcon& icon);
  ~MainWindow() override;

  Config& cfg;
  SyncControl& svc;

  // --- header
  QLabel* status_lbl;   // "status": the service's status text, in its colour
  QLabel* sub_lbl;      // "muted": the transfer rate (tick)
  QPushButton* sync_btn;
  QPushButton* pause_btn;  // "Pause" or "Resume", as the service is
  QTabWidget* tabs;
  QTimer* timer;           // every 3 s: tick
  std::uint64_t _last_bytes = 0;

  // --- Folders tab
  QTableWidget* table;  // a row per link; Qt::UserRole of every cell: the link's id
  QPushButton* add_btn;
  QPushButton* edit_btn;
  QPushButton* open_btn;
  QPushButton* versions_btn;
  QPushButton* remove_btn;

  // --- Activity tab (filled by tick)
  QTableWidget* act;  // "When", "What", "File": the newest activity first
  QListWidget* warn;  // the names the last round skipped

  // Whether the desktop offers a system tray, asked at every close: with
  // one, closing hides the window. Tests put their own answer here.
  std::function<bool()> tray_available;

  // --- the frame
  // Pauses or resumes the service; the button follows the service's flag.
  void toggle_pause();
  // Runs the setup wizard (whatever its outcome), then applies the settings
  // to the service and refreshes the window.
  void run_setup();
  // Shows the window, out of a minimised state too, raises and activates it.
  void show_normal();

  // --- the service's reports
  void on_status(const QString& key, const QString& text);
  // "mass_delete" asks about the held deletion; "signed_out" leads back to
  // the sign-in; every other kind is ignored.
  void on_event(const QString& kind, const EventPayload& payload);

  // --- Folders tab
  void refresh_all();

  // --- Folders tab's actions
  // The link record of the selected row, or none.
  std::optional<Json> _sel_link();
  void add_folder();
  void edit_folder();
  void remove_folder();
  void open_folder();
  void versions();

  // --- Activity tab
  // Every 3 s: the newest 200 activity rows, the last round's skipped
  // names (at most 500) and, under the status line, the rate of the last
  // period and the total moved.
  void tick();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _folders_tab();
  void _activity_tab();
  void _settings_tab();
  void _account_tab();
  // The Settings widgets and the Account text, from the settings.
  void _load_settings();
  void _fill_account();

  void held_deletion(const HeldDeletion& held);
  void signed_out();
};

// The held-deletion question's texts for a link's folder and its lists.
struct HeldDeletionText {
  QString text;         // rich text: the count and the folder's name
  QString informative;  // plain text: the headed lists and the more-line
};
HeldDeletionText held_deletion_text(const std::string& local, const MassDelete& held);

// The texts of a Folders table row: "Syncs with", "How" and "Status".
// Raises when the record lacks a field it needs (id, local, target, mode;
// remote_name for a cloud target) or holds one of the wrong type.
struct FolderRow {
  QString local;
  QString target;
  QString how;
  QString status;
};
FolderRow folder_row(const Json& link, const std::vector<std::string>& pending_keys);

// The texts of an Activity row: "When" (local time, "Mar 05 02:07 PM",
// always in English), "What" (the kind's label) and "File" (the path and
// the detail). Bytes that are not UTF-8 show as U+FFFD.
struct ActivityTexts {
  QString when;
  QString what;
  QString file;
};
ActivityTexts activity_texts(const ActivityRow& row);
// The line under the status line after `moved` bytes, `delta` of them in
// the last 3-second period.
QString rate_line(std::uint64_t moved, std::uint64_t delta);

}  // namespace qvn::ui
