// Pictures of the windows for people to look at: shows one window as a user
// would see it (style sheet, pictures, the stand-in of the file service for
// anything it fetches) and saves what the screen shows as a PNG.
//
//   ui-shots <scene> <out.png>
//   scenes: signin, signin-code, folder-add, folder-edit, wizard-signin,
//           wizard-folder, versions
//
// Run it under a real X server (scripts/screenshot uses Xvfb); in a
// sandboxed home, so it never touches the user's settings or keyring.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

#include "qvnsync/core/process.h"
#include "qvnsync/product.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "qvnsync/api/files_api.h"
#include "qvnsync/service/sync_control.h"
#include "qvnsync/sides/names.h"
#include "qvnsync/storage/config.h"
#include "qvnsync/storage/state.h"
#include "ui/folder_dialog.h"
#include "ui/kit.h"
#include "ui/setup_wizard.h"
#include "ui/sign_in_page.h"
#include "ui/versions_dialog.h"

namespace {

struct Scene {
  QSize size;  // empty: the window's own size hint
  // Builds the window; `ready` tells when it is worth a picture.
  std::function<std::unique_ptr<QWidget>(std::function<bool()>& ready)> make;
};

// The service as the old versions dialog sees it: a sync state and a client.
class ShotService : public qvn::SyncControl {
 public:
  ShotService(const std::filesystem::path& db, std::shared_ptr<qvn::FilesAPI> api)
      : st_(db), api_(std::move(api)) {}
  void sync_now() override {}
  void set_paused(bool) override {}
  void approve(const std::string&, bool) override {}
  void apply_settings() override {}
  bool paused() const override { return false; }
  std::vector<std::string> pending_keys() const override { return {}; }
  std::vector<std::string> last_warnings() const override { return {}; }
  std::uint64_t bytes_done() const override { return 0; }
  std::shared_ptr<qvn::FilesAPI> api() const override { return api_; }
  qvn::State& state() override { return st_; }

 private:
  qvn::State st_;
  std::shared_ptr<qvn::FilesAPI> api_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ui-shots <scene> <out.png>\n");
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
  // The folder dialog over an account with a few folders.
  const qvn::Id work = files.add_folder(std::nullopt, "Work");
  files.add_folder(work, "Letters");
  files.add_folder(work, "Invoices 2024");
  files.add_folder(std::nullopt, "Photos");
  files.add_folder(std::nullopt, "Music");
  auto api = std::make_shared<qvn::FilesAPI>(files.base_url(), files.issue_token("ann"));
  scenes["folder-add"] = {{}, [&](std::function<bool()>& ready) {
                            auto d = std::make_unique<qvn::ui::FolderDialog>(nullptr, *cfg, api);
                            d->local->setText(QDir::homePath() + "/Documents");
                            auto* p = d.get();
                            ready = [p] {
                              auto* top = p->tree->topLevelItem(0);
                              return top && top->childCount() > 0;
                            };
                            return std::unique_ptr<QWidget>(std::move(d));
                          }};
  scenes["folder-edit"] = {{}, [&](std::function<bool()>& ready) {
                             auto link = qvn::new_link("/home/ann/Documents", work, "Work",
                                                       "backup", "both", "/mnt/nas/documents");
                             auto d = std::make_unique<qvn::ui::FolderDialog>(nullptr, *cfg, api,
                                                                              link);
                             ready = [] { return true; };
                             return std::unique_ptr<QWidget>(std::move(d));
                           }};
  // The wizard: without a token on the sign-in page, with one on the
  // folder page.
  scenes["wizard-signin"] = {{640, 720}, [&](std::function<bool()>& ready) {
                               auto w = std::make_unique<qvn::ui::SetupWizard>(*cfg);
                               auto* p = w.get();
                               ready = [p] { return p->ready(); };
                               return std::unique_ptr<QWidget>(std::move(w));
                             }};
  scenes["wizard-folder"] = {{640, 720}, [&](std::function<bool()>& ready) {
                               cfg->set_token(files.issue_token("ann"));
                               auto w = std::make_unique<qvn::ui::SetupWizard>(*cfg);
                               auto* p = w.get();
                               ready = [p] {
                                 return p->ready() &&
                                        p->stack->currentIndex() ==
                                            qvn::ui::SetupWizard::FOLDER_PAGE;
                               };
                               return std::unique_ptr<QWidget>(std::move(w));
                             }};
  // The old versions of a report with a few saved versions, one picked.
  qvn::test::TempDir state_dir;
  std::unique_ptr<ShotService> svc;
  scenes["versions"] = {{}, [&](std::function<bool()>& ready) {
                          const qvn::Id f = files.add_file(work, "Quarterly report.docx",
                                                           std::string(18000, 'a'));
                          files.add_version(f, std::string(42000, 'b'));
                          files.add_version(f, std::string(1300000, 'c'));
                          files.add_version(f, std::string(1350000, 'd'));
                          svc = std::make_unique<ShotService>(state_dir / "state.db", api);
                          const std::string rel = "Reports/Quarterly report.docx";
                          const auto link = qvn::new_link("/home/ann/Documents", work, "Work");
                          svc->state().set_base(link["id"].get<std::string>() + ":cloud",
                                                qvn::key(rel), rel, files.file(f)->sha256,
                                                1350000, f);
                          auto d = std::make_unique<qvn::ui::VersionsDialog>(
                              nullptr, *svc, link, "/home/ann/Documents/" + rel);
                          auto* p = d.get();
                          ready = [p] {
                            if (p->list->count() == 0) return false;
                            if (!p->list->currentItem()) p->list->setCurrentRow(1);
                            return true;
                          };
                          return std::unique_ptr<QWidget>(std::move(d));
                        }};
  auto it = scenes.find(argv[1]);
  if (it == scenes.end()) {
    std::fprintf(stderr, "ui-shots: no scene %s\n", argv[1]);
    return 2;
  }
  std::function<bool()> ready;
  auto w = it->second.make(ready);
  if (w->windowTitle().isEmpty()) w->setWindowTitle(qvn::APP_NAME);
  if (it->second.size.isEmpty()) {
    w->adjustSize();
  } else {
    w->resize(it->second.size);
  }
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
