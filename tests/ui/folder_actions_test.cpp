// The Folders tab's actions on a real settings file, a real sync state and
// real folders, with the folder dialog talking to the file-service
// stand-in: the list surgery, what each action forgets, and that an action
// needs a selected row.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "qvnsync/api/files_api.h"
#include "qvnsync/storage/config.h"
#include "support/fake_files.h"
#include "support/fake_sync.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/bridge.h"
#include "ui/folder_dialog.h"
#include "ui/kit.h"
#include "ui/main_window.h"
#include "ui/versions_dialog.h"

namespace qvn::ui {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::wait_until;

// Runs the window against three stored links with different targets. Actions change the settings
// first and then the sync state through background jobs, so a test calls settle() before it reads
// either. The window holds references to the members declared above it and has to be destroyed
// before them.
class FolderActionsTest : public test::UiTest {
 protected:
  void SetUp() override {
    files.add_account("ann", "s3cret");
    svc.client = std::make_shared<FilesAPI>(files.base_url(), files.issue_token("ann"));
    for (const char* d : {"Docs", "Photos", "Music", "nas/photos", "nas/other", "nas/moved"}) {
      fs::create_directories(root / d);
    }
    // The order here is also the table's row order: row 0 syncs with the cloud, row 1 backs up to
    // both sides, row 2 uses the NAS only. The tests pick links by these numbers.
    links = Json::array({new_link(at("Docs"), Id(1), "Docs"),
                         new_link(at("Photos"), std::nullopt, "Photos", "backup", "both",
                                  at("nas/photos")),
                         new_link(at("Music"), std::nullopt, "", "sync", "nas", at("nas/other"))});
    cfg->set("links", links);
    // Both pairs of all three links get a base row, even a pair the link's target does not use. A
    // missing row later therefore means an action forgot it, not that it was never there.
    for (const Json& l : links) {
      for (const char* side : {":cloud", ":nas"}) {
        svc.state().set_base(id(l) + side, "a.txt", "a.txt", std::string(64, '0'), 1);
      }
    }
    svc.state().log(id(links[1]) + ":cloud", "up", "a.txt");
    // The prompt table is shared by the whole process, so a test that replaces an entry would
    // affect later tests unless it is put back.
    saved_prompts = versions_prompts();
    // Built after the links are stored, because the tests select rows without a refresh first.
    win = std::make_unique<MainWindow>(*cfg, svc, bridge, QIcon());
    test::clear_opened_urls();
  }
  // The base class cleans up while the window still exists; the window goes next, and the prompts
  // are restored last.
  void TearDown() override {
    test::UiTest::TearDown();
    win.reset();
    versions_prompts() = saved_prompts;
  }

  std::string at(const std::string& rel) const { return (root / rel).string(); }
  static std::string id(const Json& l) { return l["id"].get<std::string>(); }
  std::string settings_file() const { return read_file(cfg->path()); }
  // The side includes its colon, as in ":nas", because a pair's key is the link id followed
  // directly by that suffix.
  bool has_base(const Json& l, const char* side) {
    return svc.state().base_row(id(l) + side, "a.txt").has_value();
  }
  // The links as stored on disk, not as held in memory.
  Json stored_links() const {
    // A second Config on the same directory reads the file afresh, so a change that stayed in
    // cfg's memory would not show here.
    return Config(test::failing_store_options(data.path())).get("links");
  }
  void select(int row) { win->folders->table->selectRow(row); }
  // A failed ASSERT returns from this helper alone; the calling test goes on with its next line.
  static void settle() { ASSERT_TRUE(wait_until([] { return jobs_pending() == 0; })); }

  test::FakeFiles files;
  test::TempDir data;
  std::unique_ptr<Config> cfg = test::ui_config(data.path());
  test::FakeSync svc;
  Bridge bridge;
  test::TempDir tmp;
  const fs::path root = fs::weakly_canonical(tmp.path());
  Json links;
  VersionsPrompts saved_prompts;
  std::unique_ptr<MainWindow> win;
};

TEST_F(FolderActionsTest, AddAppendsTheNewLinkAndCancelStoresNothing) {
  // The whole file is compared as text, so even a rewrite that changed only its formatting would
  // count as storing something.
  const std::string before = settings_file();
  {
    test::ModalDriver modal;  // closes the dialog
    win->folders->add_folder();
    ASSERT_EQ(modal.seen().size(), 1u);
    EXPECT_EQ(modal.seen()[0].class_name, "qvn::ui::FolderDialog");
  }
  settle();
  EXPECT_EQ(settings_file(), before);
  EXPECT_EQ(svc.apply_calls, 0);

  fs::create_directories(root / "New");
  test::ModalDriver modal;
  // The answer is queued before add_folder() is called, since the dialog is handled while that
  // call runs.
  modal.then([&](QWidget* w) {
    auto* dlg = qobject_cast<FolderDialog*>(w);
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->parentWidget(), win.get());
    dlg->local->setText(QString::fromStdString(at("New")));
    dlg->target->setCurrentIndex(dlg->target->findData("nas"));
    dlg->nas->setText(QString::fromStdString(at("nas/new")));
    // The NAS folder must exist before OK is clicked; the folder checks refuse a path that cannot
    // be reached.
    fs::create_directories(root / "nas/new");
    dlg->buttons->button(QDialogButtonBox::Ok)->click();
  });
  win->folders->add_folder();
  settle();
  const Json stored = stored_links();
  ASSERT_EQ(stored.size(), 4u);
  // Comparing dumps is stricter than comparing values: 1 and 1.0 are equal as Json numbers but
  // differ as text.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stored[i].dump(), links[i].dump()) << i;
  EXPECT_EQ(stored[3]["local"], at("New"));
  EXPECT_EQ(stored[3]["nas_path"], at("nas/new"));
  EXPECT_EQ(svc.apply_calls, 1);
  // No refresh is called here, so the fourth row shows that the action updates the table itself.
  ASSERT_EQ(win->folders->table->rowCount(), 4);
  EXPECT_EQ(win->folders->table->item(3, 0)->text().toStdString(), at("New"));
}

TEST_F(FolderActionsTest, AddWhileSignedOutRunsTheSetupInstead) {
  // An empty client is what being signed out looks like to the window.
  svc.client.reset();
  test::ModalDriver modal;
  win->folders->add_folder();
  settle();
  ASSERT_EQ(modal.seen().size(), 1u);
  EXPECT_EQ(modal.seen()[0].class_name, "qvn::ui::SetupWizard");
  EXPECT_EQ(svc.apply_calls, 1);  // the setup applies whatever it did
  EXPECT_EQ(stored_links(), links);
}

TEST_F(FolderActionsTest, EditKeepsThePlaceAndForgetsTheNasBaseOnlyWhenItsFolderMoved) {
  struct Case {
    const char* name;
    std::function<void(FolderDialog*)> answer;  // in the shown dialog
    bool accepted;
    Json want_second;  // the stored second link afterwards
    bool nas_base_kept;
  };
  // The cases build on each other's stored result. The second leaves the mode at "sync", so the
  // third expects that mode together with the new NAS path.
  Json backup_to_sync = links[1];
  backup_to_sync["mode"] = "sync";
  Json moved = backup_to_sync;
  moved["nas_path"] = at("nas/moved");
  const Case cases[] = {
      {"cancelled",
       [](FolderDialog* d) {
         d->mode->setCurrentIndex(d->mode->findData("sync"));
         d->reject();
       },
       false, links[1], true},
      {"mode changed",
       [](FolderDialog* d) {
         d->mode->setCurrentIndex(d->mode->findData("sync"));
         d->buttons->button(QDialogButtonBox::Ok)->click();
       },
       true, backup_to_sync, true},
      {"NAS folder changed",
       [&](FolderDialog* d) {
         d->nas->setText(QString::fromStdString(at("nas/moved")));
         d->buttons->button(QDialogButtonBox::Ok)->click();
       },
       true, moved, false},
  };
  int applies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, because an accepted case before it has rewritten the file.
    const std::string before = settings_file();
    // Selected again each time, so the test does not depend on the selection surviving the
    // previous case's refresh.
    select(1);
    test::ModalDriver modal;
    modal.then([&](QWidget* w) {
      auto* d = qobject_cast<FolderDialog*>(w);
      ASSERT_TRUE(d && d->editing());
      c.answer(d);
    });
    win->folders->edit_folder();
    settle();
    const Json stored = stored_links();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].dump(), links[0].dump());
    EXPECT_EQ(stored[1].dump(), c.want_second.dump());
    EXPECT_EQ(stored[2].dump(), links[2].dump());
    if (!c.accepted) {
      EXPECT_EQ(settings_file(), before);
    }
    // The expected total runs 0, 1, 2 over the three cases: a cancelled dialog must not make the
    // service apply anything.
    applies += c.accepted ? 1 : 0;
    EXPECT_EQ(svc.apply_calls, applies);
    // A base describes the files of the old NAS folder and would be wrong for a new one. Since a
    // forgotten base does not come back, the case that moves the folder has to stay last.
    EXPECT_EQ(has_base(links[1], ":nas"), c.nas_base_kept);
    EXPECT_TRUE(has_base(links[1], ":cloud"));
    EXPECT_TRUE(has_base(links[2], ":nas"));  // another link's NAS pair
  }
}

TEST_F(FolderActionsTest, StopSyncingAsksThenForgetsBothPairsAndDeletesNothing) {
  const std::string before = settings_file();
  select(2);  // a NAS link: its cloud pair goes as well
  {
    test::ModalDriver modal;
    modal.then([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click(); });
    win->folders->remove_folder();
    ASSERT_EQ(modal.seen().size(), 1u);
    EXPECT_EQ(modal.seen()[0].title, "Quilvane Veltry");
    EXPECT_EQ(modal.seen()[0].text.toStdString(),
              "Stop syncing " + at("Music") +
                  "?\n\nNothing is deleted: the files stay on this computer and in Quilvane "
                  "Files.");
    // Plain text keeps a folder name that contains markup from being rendered.
    EXPECT_EQ(modal.seen()[0].text_format, Qt::PlainText);
  }
  // Answering No must leave the file, both bases and the service as they were, since the second
  // half of the test starts from that state.
  EXPECT_EQ(settings_file(), before);
  EXPECT_TRUE(has_base(links[2], ":cloud") && has_base(links[2], ":nas"));
  EXPECT_EQ(svc.apply_calls, 0);

  // Real files on both sides let the promise that nothing is deleted be checked on disk.
  test::write_file(root / "Music/song.ogg", "la");
  test::write_file(root / "nas/other/song.ogg", "la");
  // Earlier traffic is dropped so that the empty list checked below speaks for the removal alone.
  files.clear_requests();
  select(2);
  test::ModalDriver modal;
  modal.then([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
  win->folders->remove_folder();
  settle();
  EXPECT_EQ(stored_links(), Json::array({links[0], links[1]}));
  EXPECT_FALSE(has_base(links[2], ":cloud"));
  EXPECT_FALSE(has_base(links[2], ":nas"));
  // Forgetting goes by link id, so the bases of the two remaining links have to survive.
  for (int i : {0, 1}) EXPECT_TRUE(has_base(links[i], ":cloud") && has_base(links[i], ":nas"));
  EXPECT_EQ(svc.state().recent(-1).size(), 1u);  // the log stays
  EXPECT_EQ(read_file(root / "Music/song.ogg"), "la");
  EXPECT_EQ(read_file(root / "nas/other/song.ogg"), "la");
  EXPECT_TRUE(files.requests().empty());  // nothing asked of the cloud
  EXPECT_EQ(svc.apply_calls, 1);
  EXPECT_EQ(svc.gui_thread_calls, 0);  // forgetting and applying ran as a service job
  EXPECT_EQ(win->folders->table->rowCount(), 2);
}

// A change that cannot be saved is said so; the steps after the failing one
// (forgetting the pairs, applying) are not taken.
TEST_F(FolderActionsTest, AChangeThatCannotBeSavedIsShownAndGoesNoFurther) {
  // A directory that holds a file takes the name settings.tmp; it can neither be opened for
  // writing as a file nor be replaced as if it were empty.
  test::write_file(data.path() / "settings.tmp" / "x", "");  // the settings can't be saved
  select(2);
  test::ModalDriver modal;
  modal.then([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
  win->folders->remove_folder();
  // The first window is the question and the second the error, which may appear only after
  // remove_folder() has returned.
  ASSERT_TRUE(modal.wait_seen(2));
  settle();
  // Only the beginning is compared, since the rest is the reason given by the failure.
  EXPECT_TRUE(modal.seen()[1].text.startsWith("The folder change couldn't be finished: "))
      << modal.seen()[1].text.toStdString();
  EXPECT_EQ(modal.seen()[1].text_format, Qt::PlainText);
  // Saving comes before forgetting. The other way round, a failed save would leave a link that is
  // still stored but has lost its bases.
  EXPECT_TRUE(has_base(links[2], ":cloud") && has_base(links[2], ":nas"));
  EXPECT_EQ(svc.apply_calls, 0);
}

TEST_F(FolderActionsTest, ActionsWithoutASelectedLinkDoNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"no current row", [&] { win->folders->table->setCurrentCell(-1, -1); }},
      // Keyboard focus on a row without selecting it, as Tab leaves it.
      {"current row not selected",
       [&] {
         // NoUpdate moves the current cell without touching the selection, and the next line drops
         // any selection left. An action that looked at the current row alone would wrongly act on
         // row 1.
         win->folders->table->setCurrentCell(1, 0, QItemSelectionModel::NoUpdate);
         win->folders->table->clearSelection();
       }},
      {"a link the settings no longer hold",
       [&] {
         // The table is not refreshed after this change, so it still shows row 1 while the
         // settings hold one link.
         select(1);
         cfg->set("links", Json::array({links[0]}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case shortens the stored list, so the full list and the table are set up again for
    // each case.
    cfg->set("links", links);
    win->refresh_all();
    c.arrange();
    // Taken after arrange(), which may itself write the settings.
    const std::string before = settings_file();
    test::ModalDriver modal;
    // These three do nothing silently, whereas versions() below answers the same situation with a
    // message.
    win->folders->edit_folder();
    win->folders->remove_folder();
    win->folders->open_folder();
    EXPECT_TRUE(modal.seen().empty());
    EXPECT_TRUE(test::opened_urls().empty());
    win->folders->versions();
    ASSERT_EQ(modal.seen().size(), 1u);
    EXPECT_EQ(modal.seen()[0].text, "Pick a folder that syncs with Quilvane Files first.");
    EXPECT_TRUE(modal.seen()[0].has_parent);
    EXPECT_EQ(settings_file(), before);
    EXPECT_EQ(svc.apply_calls, 0);
  }
}

TEST_F(FolderActionsTest, OpenFolderHandsOnlyAnAbsoluteLocalFolderToTheDesktop) {
  struct Case {
    std::string local;
    std::vector<QUrl> opened;
  };
  // A relative or empty path opens nothing. The double slash is reduced to one because
  // QUrl::fromLocalFile would otherwise read "host" as the name of a server.
  const Case cases[] = {
      {at("Docs"), {QUrl::fromLocalFile(QString::fromStdString(at("Docs")))}},
      {at("Gone"), {QUrl::fromLocalFile(QString::fromStdString(at("Gone")))}},  // not tested
      {"Docs", {}},
      {"", {}},
      {"//host/share", {QUrl::fromLocalFile("/host/share")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    // A copy is changed, so links[0] stays as it was for the next case.
    Json l = links[0];
    l["local"] = c.local;
    cfg->set("links", Json::array({l}));
    win->refresh_all();
    select(0);
    test::clear_opened_urls();
    win->folders->open_folder();
    EXPECT_EQ(test::opened_urls(), c.opened);
  }
}

TEST_F(FolderActionsTest, OldVersionsAsksForAFileInsideTheLink) {
  struct Asked {
    QWidget* parent;
    QString caption, start;
  };
  std::vector<Asked> asked;
  QString answer;
  // The replacement refers to this test's local variables and must not be called after the test
  // ends; TearDown puts the saved table back.
  versions_prompts().open_file = [&](QWidget* parent, const QString& caption,
                                     const QString& start) {
    asked.push_back({parent, caption, start});
    return answer;
  };
  struct Case {
    int row;
    std::string chosen;
    QString shown;  // the class or text of the one modal window; empty: none
  };
  // "Photos2" begins with the text "Photos" but is another folder, so a plain prefix comparison
  // would wrongly accept it. The path with ".." still ends up inside Photos and passes.
  const Case cases[] = {
      {2, at("Music/a.txt"), "Pick a folder that syncs with Quilvane Files first."},  // NAS only
      {1, "", ""},                                                  // picker cancelled
      {1, at("Photos2/a.txt"), "That file isn't in this synced folder."},
      {1, at("Photos"), "That file isn't in this synced folder."},  // the folder itself
      {1, at("Photos/x/../sub/a.txt"), "qvn::ui::VersionsDialog"},
      {0, at("Docs/a.txt"), "qvn::ui::VersionsDialog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    asked.clear();
    answer = QString::fromStdString(c.chosen);
    select(c.row);
    test::ModalDriver modal;
    std::string opened_on;
    // The dialog's path is copied while it is open, as the dialog may be gone once versions()
    // returns.
    modal.then([&](QWidget* w) {
      if (auto* d = qobject_cast<VersionsDialog*>(w)) opened_on = d->path;
      w->close();
    });
    win->folders->versions();
    settle();
    if (c.shown.isEmpty()) {
      EXPECT_TRUE(modal.seen().empty());
    } else {
      ASSERT_EQ(modal.seen().size(), 1u);
      const auto& seen = modal.seen()[0];
      // A message box is recognised by its text, any other window by its class name.
      EXPECT_EQ(seen.class_name == "QMessageBox" ? seen.text : seen.class_name, c.shown);
      EXPECT_TRUE(seen.has_parent);
    }
    // A link without a cloud side is refused before the file picker is shown, so the picker checks
    // below do not apply to it.
    if (c.row == 2) {
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].parent, win.get());
    EXPECT_EQ(asked[0].caption, "Which file?");
    EXPECT_EQ(asked[0].start.toStdString(), links[c.row]["local"].get<std::string>());
    if (c.shown == "qvn::ui::VersionsDialog") {
      // The path reaches the dialog as it was chosen, with its ".." still in place.
      EXPECT_EQ(opened_on, c.chosen);
    }
  }
}

}  // namespace
}  // namespace qvn::ui
