/*
 * Puts the tray icon's four menu entries and its clicks to work on the window, the service and the
 * application. Handlers run inside guarded() under a label of their own, except Quit, which is
 * wired straight to the application. No pause flag is kept here: the label is read from the
 * service as the menu opens and again after a toggle. The window and the service are held by
 * reference, so both must outlive the tray.
 */
#include "ui/tray.h"

#include <QAction>
#include <QApplication>
#include <QIcon>

#include "qvnsync/product.h"
#include "qvnsync/service/sync_control.h"
#include "ui/kit.h"
#include "ui/main_window.h"

namespace qvn::ui {

namespace {
const char* const MENU_STYLE =
    "QMenu { background: #0c182b; border: 1px solid #2d4a6a; padding: 4px; }\n"
    "QMenu::item { padding: 6px 18px; }\n"
    "QMenu::item:selected { background: #23407a; }\n"
    "QMenu::separator { height: 1px; background: #2d4a6a; margin: 4px 8px; }\n";
}  // namespace

Tray::Tray(QApplication& app, MainWindow& win, SyncControl& svc, const QIcon& icon_)
    : icon(icon_), win_(win), svc_(svc) {
  icon.setToolTip(QString::fromUtf8(APP_NAME));
  // The menu is the parent of the four actions and deletes them; adding an action to a menu does
  // not hand over ownership.
  open_act = new QAction("Open Quilvane Veltry", &menu);
  sync_act = new QAction("Sync now", &menu);
  pause_act = new QAction("Pause", &menu);
  quit_act = new QAction("Quit", &menu);

  connect(open_act, &QAction::triggered, this,
          [this] { guarded("tray: open", [this] { win_.show_normal(); }); });
  connect(sync_act, &QAction::triggered, this,
          [this] { guarded("tray: sync now", [this] { svc_.sync_now(); }); });
  connect(pause_act, &QAction::triggered, this,
          [this] { guarded("tray: pause", [this] { pause(); }); });
  connect(quit_act, &QAction::triggered, &app, &QCoreApplication::quit);

  // The application's sheet colours all text light but leaves a menu's
  // background to the platform, which may be light too: the tray menu
  // brings its own dark background so that it stays readable.
  menu.setStyleSheet(MENU_STYLE);
  menu.addAction(open_act);
  menu.addAction(sync_act);
  menu.addAction(pause_act);
  menu.addSeparator();
  menu.addAction(quit_act);
  // The flag may have changed through the window's own button since.
  connect(&menu, &QMenu::aboutToShow, this,
          [this] { guarded("tray: menu", [this] { show_pause_state(); }); });
  // The icon does not take ownership of the menu, which is why the menu is a member declared
  // before it.
  icon.setContextMenu(&menu);
  connect(&icon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason r) {
            guarded("tray: click", [&] { activated(r); });
          });
  icon.show();
}

void Tray::pause() {
  win_.toggle_pause();
  show_pause_state();
}

void Tray::show_pause_state() { pause_act->setText(svc_.paused() ? "Resume" : "Pause"); }

void Tray::activated(QSystemTrayIcon::ActivationReason reason) {
  // Other reasons, such as Context for a right click, fall through and do nothing here.
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
    win_.show_normal();
  }
}

std::unique_ptr<Tray> make_tray(QApplication& app, MainWindow& win, SyncControl& svc,
                                const QIcon& icon) {
  return std::make_unique<Tray>(app, win, svc, icon);
}

}  // namespace qvn::ui
