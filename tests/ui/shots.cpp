// Pictures of the windows for people to look at: shows one window as a user
// would see it (style sheet, pictures, the stand-in of the file service for
// anything it fetches) and saves what the screen shows as a PNG.
//
//   ui-shots <scene> <out.png>        scenes: signin, signin-code
//
// Run it under a real X server (scripts/screenshot uses Xvfb); in a
// sandboxed home, so it never touches the user's settings or keyring.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "qvnsync/core/process.h"
#include "qvnsync/product.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/kit.h"
#include "ui/sign_in_page.h"

namespace {

struct Scene {
  QSize size;
  // Builds the window; `ready` tells when it is worth a picture.
  std::function<std::unique_ptr<QWidget>(std::function<bool()>& ready)> make;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ui-shots <signin|signin-code> <out.png>\n");
    return 2;
  }
  qvn::test::sandbox_environment();
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qvn-shots-bus", 1);
  qvn::init_process();
  QApplication app(argc, argv);
  app.setApplicationName(qvn::APP_NAME);
  app.setStyleSheet(QString::fromUtf8(qvn::ui::STYLE));
  app.setWindowIcon(QIcon(qvn::ui::assets_dir() + "/files-icon.png"));
  qvn::test::install_url_recorder();  // no browser opens

  qvn::test::FakeFiles files;
  files.add_account("ann", "s3cret", "Ann Example", "ann@example.org");
  auto cfg = qvn::test::ui_config();
  cfg->set("server", files.base_url());

  std::map<std::string, Scene> scenes;
  scenes["signin"] = {{520, 700}, [&](std::function<bool()>& ready) {
                        auto page = std::make_unique<qvn::ui::SignInPage>(*cfg);
                        ready = [] { return true; };
                        return std::unique_ptr<QWidget>(std::move(page));
                      }};
  scenes["signin-code"] = {{520, 760}, [&](std::function<bool()>& ready) {
                             auto page = std::make_unique<qvn::ui::SignInPage>(*cfg);
                             page->start_browser();
                             auto* p = page.get();
                             ready = [p] { return p->poll_id.has_value(); };
                             return std::unique_ptr<QWidget>(std::move(page));
                           }};
  auto it = scenes.find(argv[1]);
  if (it == scenes.end()) {
    std::fprintf(stderr, "ui-shots: no scene %s\n", argv[1]);
    return 2;
  }
  std::function<bool()> ready;
  auto w = it->second.make(ready);
  w->setWindowTitle(qvn::APP_NAME);
  w->resize(it->second.size);
  w->show();
  if (!qvn::test::wait_until([&] { return w->isVisible() && ready(); }, 15000)) {
    std::fprintf(stderr, "ui-shots: the window never got ready\n");
    return 1;
  }
  qvn::test::wait_until([] { return false; }, 500);  // let it paint
  const QPixmap shot = w->screen()->grabWindow(w->winId());
  const bool saved = shot.save(QString::fromLocal8Bit(argv[2]), "PNG");
  qvn::test::drain_jobs();
  w.reset();
  qvn::test::remove_url_recorder();
  if (!saved) {
    std::fprintf(stderr, "ui-shots: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("%s: %dx%d\n", argv[2], shot.width(), shot.height());
  return 0;
}
