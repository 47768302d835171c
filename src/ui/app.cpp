#include "ui/app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QLocalServer>
#include <QSystemTrayIcon>

#include "qvnsync/core/path_text.h"
#include "qvnsync/paths.h"
#include "qvnsync/platform/folder_lock.h"
#include "qvnsync/product.h"
#include "qvnsync/service/autostart.h"
#include "qvnsync/service/sync_control.h"
#include "qvnsync/storage/config.h"
#include "ui/bridge.h"
#include "ui/kit.h"
#include "ui/main_window.h"
#include "ui/quit.h"
#include "ui/setup_wizard.h"
#include "ui/single_instance.h"
#include "ui/tray.h"

namespace qvn::ui {

namespace {

// A token that cannot be read (token.dat unreadable) counts as none: the
// program starts signed out and the setup's sign-in page tells why.
bool has_token(const Config& cfg) {
  try {
    const auto t = cfg.get_token();
    return t.has_value() && !t->empty();
  } catch (const std::exception&) {
    return false;
  }
}

bool tray_option(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tray") == 0) return true;
  }
  return false;
}

// The first setup, or a sign-in that went missing. False when the user
// left without signing in.
bool setup(Config& cfg) {
  if (!needs_setup(cfg)) return true;
  SetupWizard wiz(cfg);
  if (wiz.exec() != QDialog::Accepted && !has_token(cfg)) return false;
  try {
    autostart::set_enabled(cfg.autostart());
  } catch (const std::exception& e) {
    _report_escape("start-up: start with the computer", e.what());
  }
  return true;
}

// The end: the sync thread gets a short chance to leave, then the process
// ends without running destructors.
[[noreturn]] void leave(ServiceHandle& svc, int code) {
  guarded("exit: wait for the sync thread", [&] { svc.wait_stopped(STOP_WAIT); });
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

bool needs_setup(const Config& cfg) { return !cfg.setup_done() || !has_token(cfg); }

int run_app(int argc, char** argv, const ServiceFactory& make_service) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(APP_NAME));
  QApplication::setOrganizationName("Quilvane");
  QApplication::setQuitOnLastWindowClosed(false);
  apply_style(app);
  const QIcon icon(assets_dir() + "/files-icon.png");
  QApplication::setWindowIcon(icon);

  // The system's request to end (SIGTERM, SIGINT, SIGHUP) ends whichever
  // loop runs; after the setup's, start-up goes no further.
  bool ending = false;
  end_on_signals(&app, [&ending] {
    ending = true;
    QCoreApplication::exit(0);
  });

  const std::filesystem::path data = data_dir();
  const Channel ch = channel_for(data);
  InstanceLock lock(ch);
  // Held until the process ends: no second program on this data folder.
  // A second start waits a second at most before it hands over.
  std::optional<platform::FolderLock> data_lock =
      platform::FolderLock::lock_within(data, std::chrono::seconds(1));
  if (!data_lock) {
    if (!hand_over(ch)) {
      std::fprintf(stderr,
                   "%s already runs with the data folder %s, and its window could not be "
                   "asked to show.\n",
                   APP_NAME, utf8_of(data).c_str());
    }
    return 0;
  }
  std::unique_ptr<QLocalServer> server = listen_on(ch);
  lock.release();

  Config cfg;
  if (!setup(cfg) || ending) return 0;

  Bridge bridge;
  ServiceHandle svc = make_service(
      cfg, [&bridge](const std::string& k, const std::string& t) { bridge.report_status(k, t); },
      [&bridge](const std::string& kind, const EventPayload& p) { bridge.report_event(kind, p); });
  MainWindow win(cfg, *svc.control, bridge, icon);
  std::unique_ptr<Tray> tray = make_tray(app, win, *svc.control, icon);
  if (server) {
    QObject::connect(server.get(), &QLocalServer::newConnection, &win, [&server, &win] {
      guarded("start-up: show request", [&] {
        if (take_show_requests(*server) > 0) win.show_normal();
      });
    });
  }
  // Without a tray the window is the only way in.
  if (!tray_option(argc, argv) || !QSystemTrayIcon::isSystemTrayAvailable()) win.show();
  svc.start();
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                   [&svc] { guarded("exit: stop the service", [&] { svc.stop(); }); });
  const int code = QApplication::exec();
  tray->icon.hide();
  leave(svc, code);
}

}  // namespace qvn::ui
