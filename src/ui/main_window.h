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
// settings_tab.cpp, account_tab.cpp and updates.cpp.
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
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QString>

#include "qvnsync/core/json.h"
#include "qvnsync/service/events.h"
#include "qvnsync/service/updater.h"

class QCheckBox;
class QCloseEvent;
class QIcon;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QTimeEdit;
class QTimer;

namespace qvn {
struct ActivityRow;
class Config;
class SyncControl;
}  // namespace qvn

namespace qvn::ui {

class Bridge;
class QuitWatch;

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

  // --- Settings tab (settings_tab.cpp; the update check in updates.cpp)
  QSpinBox* up;      // KiB/s, 0: "No limit"
  QSpinBox* down;
  QCheckBox* sch_on;
  std::vector<QCheckBox*> days;  // Monday (0) to Sunday (6)
  QTimeEdit* t_start;
  QTimeEdit* t_end;
  QCheckBox* auto_start;
  QSpinBox* interval;  // seconds
  QPushButton* save_btn;
  QPushButton* update_btn;
  QPushButton* cancel_btn;  // shown while an update downloads
  QLabel* set_msg;          // the Settings tab's message line

  // --- Account tab
  QLabel* acct;  // rich text, every value escaped
  QPushButton* files_btn;
  QPushButton* devices_btn;
  QPushButton* sign_out_btn;
  QLabel* about;

  // Where updates come from and how they are checked; tests give their
  // server, key and folder.
  updater::UpdateConfig updates;
  // Ends the program: once an installer has started, and when the window
  // is closed with no tray to bring it back from. Tests record it.
  std::function<void()> quit_app;

  // --- Activity tab (filled by tick)
  QTableWidget* act;  // "When", "What", "File": the newest activity first
  QListWidget* warn;  // the names the last round skipped

  // Whether the desktop offers a system tray, asked at every close: with
  // one, closing hides the window, without one it ends the program. While
  // the application quits the window always closes. Tests put their own
  // answer here.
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

  // --- Settings tab
  // Writes the four settings, then the start-with-the-computer entry, then
  // applies them to the service. A settings write that fails puts every
  // value back and applies nothing.
  void save_settings();

  // --- Account tab
  // Asks, then signs this computer out: the server is told in the
  // background, the token and the account record are cleared here, and
  // nothing else (links, sync state, files) is touched.
  void sign_out();

  // --- updates on request
  void check_updates();
  // The check's answer: an update record to offer, or none.
  void got(const std::optional<Json>& latest);
  // Starts the verified installer, then ends the program.
  void _install(const std::string& path);
  // Gives up every update download under way; each removes its file.
  void cancel_update();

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

  void _open_page(const std::string& suffix);
  void _download(const Json& latest);

  // Update downloads under way, each with its give-up flag.
  std::map<int, std::shared_ptr<std::atomic<bool>>> _downloads;
  int _next_download = 0;

  QuitWatch* quit_watch_;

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
