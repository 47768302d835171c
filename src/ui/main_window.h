#pragma once
// The main window: a header with the status line, "Sync now" and "Pause",
// and four tabs (Folders, Activity, Settings, Account). It steers the sync
// service only through SyncControl and shows what the service reports
// through the bridge.
//
//   MainWindow win(cfg, svc, bridge, icon);   // filled, wired, not shown
//   win.show();
//
// The window holds the header and the tabs; each tab owns its widgets and
// its reload (folders_tab.h, activity_tab.h, settings_tab.h with the
// update flow of updates.h, account_tab.h). main_window.cpp is the frame
// (pause, setup, show, close, the reloads), window_events.cpp the status
// line and the service's events.
//
// Reloading: refresh_all reloads the Folders table, the Settings widgets
// and the Account text from the settings, each on its own. It runs after
// the window is built, after the setup wizard, after a held deletion was
// answered and after a sign-out; a tab that changes the links reloads
// itself. Never on a timer: the 3-second timer runs tick only.
//
// Threads: the GUI thread only. The bridge's signals reach on_status and
// on_event queued, in the order the service sent them, also while a modal
// box of the window waits for an answer (a further held deletion then opens
// its own box over the first).
#include <cstdint>
#include <functional>
#include <string>

#include <QMainWindow>
#include <QString>

#include "qvnsync/service/events.h"
#include "ui/account_tab.h"
#include "ui/activity_tab.h"
#include "ui/folders_tab.h"
#include "ui/settings_tab.h"
#include "ui/updates.h"

class QCloseEvent;
class QIcon;
class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;

namespace qvn {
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

  // --- the tabs, in their order
  FoldersTab* folders;
  ActivityTab* activity;
  SettingsTab* settings;
  AccountTab* account;

  // Ends the program: once an installer has started, and when the window
  // is closed with no tray to bring it back from. Tests record it.
  std::function<void()> quit_app;

  // Whether the desktop offers a system tray, asked at every close: with
  // one, closing hides the window, without one it ends the program. While
  // the application quits the window always closes. Tests put their own
  // answer here.
  std::function<bool()> tray_available;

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

  // Reloads the Folders, Settings and Account tabs.
  void refresh_all();
  // Every 3 s: the Activity tab and, under the status line, the rate of
  // the last period and the total moved.
  void tick();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QuitWatch* quit_watch_;

  void held_deletion(const HeldDeletion& held);
  void signed_out();

  std::uint64_t last_bytes_ = 0;
};

// The held-deletion question's texts for a link's folder and its lists.
struct HeldDeletionText {
  QString text;         // rich text: the count and the folder's name
  QString informative;  // plain text: the headed lists and the more-line
};
HeldDeletionText held_deletion_text(const std::string& local, const MassDelete& held);

}  // namespace qvn::ui
