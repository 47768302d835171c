// Pictures of the windows for people to look at: shows one window as a user
// would see it (style sheet, pictures, the stand-in of the file service for
// anything it fetches) and saves what the screen shows as a PNG.
//
//   ui-shots <scene> <out.png>
//   scenes: signin, signin-code, folder-add, folder-edit, wizard-signin,
//           wizard-folder, versions, main-folders, main-activity,
//           main-settings, main-account, tray-menu, held-deletion,
//           update-offer
//
// Run it under a real X server (scripts/screenshot uses Xvfb with a tray
// host); in a sandboxed home, so it never touches the user's settings or
// keyring. The main window runs over a fake service; the last three scenes
// picture the whole screen (the menu beside the tray, the question over
// the window).
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QTabWidget>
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
#include "support/fake_sync.h"
#include "ui/bridge.h"
#include "ui/folder_dialog.h"
#include "ui/main_window.h"
#include "ui/tray.h"
#include "ui/kit.h"
#include "ui/setup_wizard.h"
#include "ui/sign_in_page.h"
#include "ui/versions_dialog.h"

namespace {

// Maps a scene name to a function that builds one window, shows that window and saves a picture
// once the scene calls itself ready. main() first prepares the environment, the Qt application, a
// FakeFiles server and a config, then registers the scenes as lambdas that refer to those locals;
// only the chosen scene's builder runs. The builder returns the window and fills in `ready`, which
// a 50 ms timer asks while exec() runs. The program ends with 0 for a saved picture, 1 for a
// window that never got ready or a file that could not be written, and 2 for wrong arguments.
struct Scene {
  QSize size;  // empty: the window's own size hint
  // Builds the window; `ready` tells when it is worth a picture.
  std::function<std::unique_ptr<QWidget>(std::function<bool()>& ready)> make;
  // True grabs the whole screen, for scenes whose subject is a window of its own, such as a menu
  // or a question, and would be missing from a grab of the main window.
  bool whole_screen = false;
};

// The service as the old versions dialog sees it: a sync state and a client.
class ShotService : public qvn::SyncControl {
 public:
  ShotService(const std::filesystem::path& db, std::shared_ptr<qvn::FilesAPI> api)
      : st_(db), api_(std::move(api)) {}
  // From here down the service answers as an idle one: commands do nothing, nothing is paused,
  // pending or warned about. Only api() and state() hand out something real.
  void sync_now() override {}
  void set_paused(bool) override {}
  void approve(const std::string&, bool) override {}
  void apply_settings() override {}
  bool paused() const override { return false; }
  std::vector<std::string> pending_keys() const override { return {}; }
  std::vector<std::string> last_warnings() const override { return {}; }
  std::uint64_t bytes_done() const override { return 0; }
  std::shared_ptr<qvn::FilesAPI> api() const override { return api_; }
  // A reference to the one state, so a base the scene records through it is there when the dialog
  // looks.
  qvn::State& state() override { return st_; }

 private:
  qvn::State st_;
  std::shared_ptr<qvn::FilesAPI> api_;
};

}  // namespace

int main(int argc, char** argv) {
  // Checked before the QApplication is made, so a wrong call gets its usage text even without a
  // display.
  if (argc != 3) {
    std::fprintf(stderr, "usage: ui-shots <scene> <out.png>\n");
    return 2;
  }
  // Comes before the config, Qt and QDir::homePath(), which would otherwise take up the user's own
  // environment.
  qvn::test::sandbox_environment();
  // The last argument replaces an inherited address. No bus listens at this path, so a session bus
  // connection fails instead of reaching the user's.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qvn-shots-bus", 1);
  qvn::init_process();
  // Qt needs this object before the first QIcon or QWidget, and it has to outlive the windows.
  QApplication app(argc, argv);
  app.setApplicationName(qvn::APP_NAME);
  qvn::ui::apply_style(app);
  app.setWindowIcon(QIcon(qvn::ui::assets_dir() + "/files-icon.png"));
  qvn::test::install_url_recorder();  // no browser opens

  qvn::test::FakeFiles files;
  files.add_account("ann", "s3cret", "Ann Example", "ann@example.org");
  auto cfg = qvn::test::ui_config();
  cfg->set("server", files.base_url());

  // The builders capture main's locals by reference. That holds because they are called further
  // down in main, while all of those locals are alive.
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
                             // The answer arrives later, and poll_id gets its value with it. p is
                             // captured by value because the local unique_ptr is gone when this
                             // runs, while the page itself stays where it is.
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
                            // The tree is filled by an answer from the server. Until then
                            // topLevelItem(0) can be null, hence the check before childCount().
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
                               // Set inside the builder and not up front: the config is shared,
                               // and a token stored earlier would send the wizard-signin scene to
                               // the folder page as well.
                               cfg->set_token(files.issue_token("ann"));
                               auto w = std::make_unique<qvn::ui::SetupWizard>(*cfg);
                               auto* p = w.get();
                               // ready() alone is also true on the sign-in page, so the index is
                               // checked too; a token that was not accepted then ends in the
                               // timeout and not in a wrong picture.
                               ready = [p] {
                                 return p->ready() &&
                                        p->stack->currentIndex() ==
                                            qvn::ui::SetupWizard::FOLDER_PAGE;
                               };
                               return std::unique_ptr<QWidget>(std::move(w));
                             }};
  // The old versions of a report with a few saved versions, one picked.
  qvn::test::TempDir state_dir;
  // Lives in main and not in the builder, because the dialog is given a reference to it and stays
  // open long after the builder has returned.
  std::unique_ptr<ShotService> svc;
  scenes["versions"] = {{}, [&](std::function<bool()>& ready) {
                          const qvn::Id f = files.add_file(work, "Quarterly report.docx",
                                                           std::string(18000, 'a'));
                          files.add_version(f, std::string(42000, 'b'));
                          files.add_version(f, std::string(1300000, 'c'));
                          // The last content added; the base recorded below gives the same size,
                          // 1350000, and takes its hash from the file itself.
                          files.add_version(f, std::string(1350000, 'd'));
                          svc = std::make_unique<ShotService>(state_dir / "state.db", api);
                          const std::string rel = "Reports/Quarterly report.docx";
                          const auto link = qvn::new_link("/home/ann/Documents", work, "Work");
                          // The dialog is given a local path and no file id. This row, under the
                          // pair key made of the link's id and ":cloud", ties that path to file f.
                          svc->state().set_base(link["id"].get<std::string>() + ":cloud",
                                                qvn::key(rel), rel, files.file(f)->sha256,
                                                1350000, f);
                          auto d = std::make_unique<qvn::ui::VersionsDialog>(
                              nullptr, *svc, link, "/home/ann/Documents/" + rel);
                          auto* p = d.get();
                          ready = [p] {
                            if (p->list->count() == 0) return false;
                            // Rows count from 0, so this picks the second entry. It is done here
                            // because the list is empty until the versions arrive, and only if
                            // nothing is picked yet.
                            if (!p->list->currentItem()) p->list->setCurrentRow(1);
                            return true;
                          };
                          return std::unique_ptr<QWidget>(std::move(d));
                        }};
  // The main window over a fake service: a few links, one held.
  qvn::test::FakeSync main_svc;
  qvn::ui::Bridge bridge;
  const QString home = QDir::homePath();
  // "Old projects", the third link below, is left out, so that link points to a folder that was
  // not made here.
  for (const char* d : {"Documents", "Photos", "Music"}) QDir(home).mkpath(d);
  // The order matters: the activity rows use links[0] and links[1], and the held deletion uses
  // links[3].
  qvn::Json links = qvn::Json::array();
  links.push_back(qvn::new_link((home + "/Documents").toStdString(), work, "Work"));
  links.push_back(qvn::new_link((home + "/Photos").toStdString(), std::nullopt, "Photos", "backup",
                                "both", "/mnt/nas/photos"));
  links.push_back(qvn::new_link((home + "/Old projects").toStdString(), std::nullopt, "", "sync",
                                "nas", "/mnt/nas/projects"));
  links.push_back(qvn::new_link((home + "/Music").toStdString(), std::nullopt,
                                qvn::ui::FolderDialog::WHOLE_ACCOUNT));
  // Runs before any builder is called, so every scene finds these four links in the config, the
  // wizard and the sign-in page included.
  cfg->set("links", links);
  const std::string held_pair = links[3]["id"].get<std::string>() + ":cloud";
  // The same key goes into the held-deletion event, so the service and the question speak of the
  // same pair.
  main_svc.pending = {held_pair};
  // A working day's activity, a few skipped names and a transfer under way.
  auto fill_activity = [&](qvn::ui::MainWindow& w) {
    const std::string docs = links[0]["id"].get<std::string>() + ":cloud";
    const std::string photos = links[1]["id"].get<std::string>() + ":nas";
    const std::pair<const char*, const char*> rows[] = {
        {"up", "Reports/Quarterly report.docx"},
        {"down", "Budget 2026.xlsx"},
        {"conflict", "Notes/todo.txt"},
        {"deleted_there", "Drafts/old outline.md"},
        {"up", "Holiday/IMG_2041.jpg"},
        {"error", "Holiday/IMG_2042.jpg"},
        {"deleted_here", "Scans/receipt.pdf"},
        {"down", "Reports/Quarterly report.docx"},
    };
    for (const auto& [kind, path] : rows) {
      const std::string k = kind;
      // Only the error and the conflict rows carry a detail; the others get an empty one.
      const std::string detail =
          k == "error"     ? "The server is busy right now; will retry."
          : k == "conflict" ? "kept todo (conflict from TESTPC).txt"
                            : "";
      // The path decides the pair: "Holiday/IMG_2041.jpg" is logged under Photos with ":nas",
      // "Scans/receipt.pdf" under Documents with ":cloud".
      main_svc.state().log(std::string(path).starts_with("Holiday") ? photos : docs, kind, path,
                           detail);
    }
    main_svc.warnings = {"Drafts/aux.txt", "Drafts/what?.txt", "Scans/con.pdf"};
    // The byte count is raised between two ticks, so that the second one has a growth to show as a
    // transfer.
    w.tick();
    main_svc.bytes = 48'000'000;
    w.tick();
  };
  auto main_window = [&](int tab) {
    // tab is copied because the parameter is gone by the time the builder runs; the rest are
    // main's locals and can be referred to.
    return [&, tab](std::function<bool()>& ready) {
      auto w = std::make_unique<qvn::ui::MainWindow>(*cfg, main_svc, bridge, app.windowIcon());
      w->tabs->setCurrentIndex(tab);
      if (tab == 1) fill_activity(*w);
      // Reported after the window is built, so that it is there to receive it; ready then waits
      // for the label to leave its "Starting…" text.
      bridge.report_status("syncing", "Syncing Documents…");
      auto* p = w.get();
      ready = [p] { return p->status_lbl->text() != "Starting…"; };
      return std::unique_ptr<QWidget>(std::move(w));
    };
  };
  const char* const tab_scenes[] = {"main-folders", "main-activity", "main-settings",
                                    "main-account"};
  // i is both the place in tab_scenes and the tab to open, so the names must stay in tab order:
  // "main-settings" is entry 2 and opens tab 2.
  for (int i = 0; i < 4; ++i) scenes[tab_scenes[i]] = {{980, 700}, main_window(i)};

  // Stays null except in the tray-menu scene, which is why it is tested before the menu is hidden.
  std::unique_ptr<qvn::ui::Tray> tray;
  scenes["tray-menu"] = {{980, 700}, [&](std::function<bool()>& ready) {
                           auto w = std::make_unique<qvn::ui::MainWindow>(*cfg, main_svc, bridge,
                                                                          app.windowIcon());
                           bridge.report_status("ok", "Up to date");
                           tray = qvn::ui::make_tray(app, *w, main_svc, app.windowIcon());
                           // Asked again on each tick until the tray has given the icon a place;
                           // then the menu is opened at its lower left corner. popup() returns at
                           // once, so the polling timer goes on behind the open menu.
                           ready = [&] {
                             const QRect at = tray->icon.geometry();
                             if (at.isEmpty()) return false;  // not docked yet
                             if (!tray->menu.isVisible()) tray->menu.popup(at.bottomLeft());
                             return tray->menu.isVisible();
                           };
                           return std::unique_ptr<QWidget>(std::move(w));
                         },
                         true};
  scenes["held-deletion"] = {{980, 700}, [&](std::function<bool()>& ready) {
                               auto w = std::make_unique<qvn::ui::MainWindow>(
                                   *cfg, main_svc, bridge, app.windowIcon());
                               std::vector<std::string> here;
                               // Makes invoice-1.pdf to invoice-14.pdf, enough paths for a
                               // question about a mass deletion; the second list adds one path
                               // from the other side.
                               for (int i = 1; i <= 14; ++i) {
                                 here.push_back("Invoices 2024/invoice-" + std::to_string(i) +
                                                ".pdf");
                               }
                               bridge.report_event(
                                   "mass_delete",
                                   qvn::HeldDeletion{held_pair, links[3],
                                                     qvn::MassDelete(here, {"Letters/old.odt"})});
                               // Looks for a modal widget, not at the main window, since the
                               // picture is worth taking only once the question is up.
                               ready = [] {
                                 auto* m = QApplication::activeModalWidget();
                                 return m && m->isVisible();
                               };
                               return std::unique_ptr<QWidget>(std::move(w));
                             },
                             true};

  // The offer of a newer version over the Settings tab.
  scenes["update-offer"] = {{980, 700}, [&](std::function<bool()>& ready) {
                              auto w = std::make_unique<qvn::ui::MainWindow>(
                                  *cfg, main_svc, bridge, app.windowIcon());
                              w->tabs->setCurrentIndex(2);
                              w->settings->set_msg->setText("Checking…");
                              bridge.report_status("ok", "Up to date");
                              auto* p = w.get();
                              // The window is shown only after this builder has returned, so the
                              // offer is put off until the event loop runs. With p as the context
                              // object the call is dropped if the window is gone by then.
                              QTimer::singleShot(300, p, [p] {
                                // Hands the page an answer directly, so no server is asked for a
                                // version.
                                p->settings->updates->got(qvn::Json{
                                    {"version", "1.2.0"},
                                    {"url", "/dl/QuilvaneVeltrySetup-1.2.0.exe"},
                                    {"notes", "Faster uploads of large files.\nA NAS folder "
                                              "that goes offline no longer stops the other "
                                              "folders."}});
                              });
                              ready = [] {
                                auto* m = QApplication::activeModalWidget();
                                return m && m->isVisible();
                              };
                              return std::unique_ptr<QWidget>(std::move(w));
                            },
                            true};

  auto it = scenes.find(argv[1]);
  if (it == scenes.end()) {
    std::fprintf(stderr, "ui-shots: no scene %s\n", argv[1]);
    return 2;
  }
  std::function<bool()> ready;
  auto w = it->second.make(ready);
  if (w->windowTitle().isEmpty()) w->setWindowTitle(qvn::APP_NAME);
  // A scene given {} has the default QSize of -1 by -1, which counts as empty.
  if (it->second.size.isEmpty()) {
    w->adjustSize();
  } else {
    w->resize(it->second.size);
  }
  w->show();

  // Polled from a timer, so that a picture can be taken while a modal
  // question runs its own event loop.
  const bool whole = it->second.whole_screen;
  QElapsedTimer clock;
  clock.start();
  // Negative until the window is ready, then the clock's reading at that moment in milliseconds.
  qint64 ready_at = -1;
  bool done = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // Ticks can still come between the call of exit() and the end of exec(); they must not save or
    // report a second time.
    if (done) return;
    if (ready_at < 0) {
      if (w->isVisible() && ready()) {
        ready_at = clock.elapsed();
      } else if (clock.elapsed() > 15000) {
        std::fprintf(stderr, "ui-shots: the window never got ready\n");
        done = true;
        QApplication::exit(1);
      }
      return;
    }
    // A window ready at 1200 ms is pictured on the first tick from 1700 ms on.
    if (clock.elapsed() - ready_at < 500) return;  // let it paint
    done = true;
    QScreen* screen = w->screen();
    // Window 0 stands for the whole screen. Both forms read from the screen, so the window has to
    // be visible there.
    const QPixmap shot = whole ? screen->grabWindow(0) : screen->grabWindow(w->winId());
    if (!shot.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
      std::fprintf(stderr, "ui-shots: cannot write %s\n", argv[2]);
      QApplication::exit(1);
      return;
    }
    std::printf("%s: %dx%d\n", argv[2], shot.width(), shot.height());
    if (tray) tray->menu.hide();
    // Ends nested event loops too, so exec() returns even while a modal question is open.
    QApplication::exit(0);
  });
  poll.start(50);
  const int rc = QApplication::exec();
  // Jobs the window started may still be running; they are finished before the objects they work
  // with are destroyed.
  qvn::test::drain_jobs();
  // The tray was made from the window, so it goes first.
  tray.reset();
  w.reset();
  qvn::test::remove_url_recorder();
  return rc;
}
