#pragma once
// The tray icon and its menu: open the window, sync now, pause or resume,
// quit. Start-up makes one after the window and the service exist and
// keeps it until the event loop has ended.
//
//   auto tray = make_tray(app, win, svc, icon);   // shown at once
//   ...app.exec()...
//   tray->icon.hide();
//
// The icon is made and shown whether or not the desktop has a tray; the
// window asks that question when it is closed. A click or double click on
// the icon shows the window. The Pause entry reads "Pause" or "Resume" as
// the service is whenever the menu opens, and after it was chosen.
//
// Threads: the GUI thread only.
#include <memory>

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

class QAction;
class QApplication;
class QIcon;

namespace qvn {
class SyncControl;
}

namespace qvn::ui {

class MainWindow;

class Tray : public QObject {
  Q_OBJECT
 public:
  Tray(QApplication& app, MainWindow& win, SyncControl& svc, const QIcon& icon);

  // The menu outlives the icon that shows it (members go in reverse).
  QMenu menu;
  QSystemTrayIcon icon;
  QAction* open_act;
  QAction* sync_act;
  QAction* pause_act;
  QAction* quit_act;

  // The Pause entry: flips the pause flag through the window.
  void pause();
  void activated(QSystemTrayIcon::ActivationReason reason);

 private:
  void show_pause_state();
  MainWindow& win_;
  SyncControl& svc_;
};

std::unique_ptr<Tray> make_tray(QApplication& app, MainWindow& win, SyncControl& svc,
                                const QIcon& icon);

}  // namespace qvn::ui
