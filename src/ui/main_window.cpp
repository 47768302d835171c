// The window's frame: the header, the tabs, the wiring to the service and
// the bridge, pause, the setup wizard, showing and closing.
#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "qvnsync/product.h"
#include "qvnsync/service/sync_control.h"
#include "qvnsync/storage/config.h"
#include "ui/bridge.h"
#include "ui/kit.h"
#include "ui/quit.h"
#include "ui/setup_wizard.h"

namespace qvn::ui {

MainWindow::MainWindow(Config& cfg_, SyncControl& svc_, Bridge& bridge, const QIcon& icon)
    : QMainWindow(nullptr), cfg(cfg_), svc(svc_) {
  tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  quit_app = [] { QApplication::quit(); };
  quit_watch_ = new QuitWatch(this);
  setWindowTitle(QString::fromUtf8(APP_NAME));
  setWindowIcon(icon);
  resize(980, 700);

  auto* page = new QWidget;
  page->setObjectName("page");
  setCentralWidget(page);
  auto* lay = new QVBoxLayout(page);

  auto* head = new QHBoxLayout;
  head->addWidget(logo_label(92));
  auto* lines = new QVBoxLayout;
  status_lbl = new QLabel("Starting…");
  status_lbl->setObjectName("status");
  // The service's texts may quote a server message or a path.
  status_lbl->setTextFormat(Qt::PlainText);
  sub_lbl = new QLabel;
  sub_lbl->setObjectName("muted");
  sub_lbl->setTextFormat(Qt::PlainText);
  lines->addWidget(status_lbl);
  lines->addWidget(sub_lbl);
  head->addLayout(lines, 1);
  sync_btn = new QPushButton("Sync now");
  pause_btn = flat(new QPushButton("Pause"));
  head->addWidget(sync_btn);
  head->addWidget(pause_btn);
  lay->addLayout(head);

  tabs = new QTabWidget;
  lay->addWidget(tabs, 1);
  _folders_tab();
  _activity_tab();
  _settings_tab();
  _account_tab();
  tabs->setCurrentIndex(0);

  connect(sync_btn, &QPushButton::clicked, this,
          [this] { guarded("window: sync now", [this] { svc.sync_now(); }); });
  connect(pause_btn, &QPushButton::clicked, this,
          [this] { guarded("window: pause", [this] { toggle_pause(); }); });
  // Queued even from the GUI thread, so a report never runs inside the
  // code that made it.
  connect(
      &bridge, &Bridge::status, this,
      [this](const QString& k, const QString& text) {
        guarded("window: status", [&] { on_status(k, text); });
      },
      Qt::QueuedConnection);
  connect(
      &bridge, &Bridge::serviceEvent, this,
      [this](const QString& kind, const EventPayload& payload) {
        guarded("window: event", [&] { on_event(kind, payload); });
      },
      Qt::QueuedConnection);

  // An update download under way is given up, so it leaves no file.
  connect(qApp, &QCoreApplication::aboutToQuit, this,
          [this] { guarded("window: quit", [this] { cancel_update(); }); });

  timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] { guarded("window: tick", [this] { tick(); }); });
  timer->start(3000);
  _last_bytes = 0;

  guarded("window: first refresh", [this] { refresh_all(); });
}

MainWindow::~MainWindow() = default;

void MainWindow::toggle_pause() {
  svc.set_paused(!svc.paused());
  pause_btn->setText(svc.paused() ? "Resume" : "Pause");
}

void MainWindow::run_setup() {
  {
    SetupWizard wiz(cfg);
    wiz.exec();
  }
  svc.apply_settings();
  refresh_all();
}

void MainWindow::show_normal() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Qt closes every window before it quits; a refusal would cancel the quit.
  if (quit_watch_->quitting()) {
    event->accept();
    return;
  }
  bool tray = false;
  guarded("window: tray test", [&] { tray = tray_available && tray_available(); });
  if (tray) {
    event->ignore();
    hide();
    return;
  }
  // Nothing could bring the window back: closing it ends the program, once
  // the close itself is over.
  event->accept();
  QTimer::singleShot(0, this, [this] { guarded("window: quit", [this] { quit_app(); }); });
}

}  // namespace qvn::ui
