// The main window over a fake service: the frame, the status line, the
// questions the service's events ask, and the Folders table.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QHeaderView>
#include <QIcon>
#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include "qvnsync/storage/config.h"
#include "support/fake_sync.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/bridge.h"
#include "ui/main_window.h"
#include "ui/setup_wizard.h"

namespace qvn::ui {
namespace {

namespace fs = std::filesystem;
using test::wait_until;

// Each test sets up cfg, svc and tmp as needed, calls make() to build the window, then drives it
// through its widgets or through reports on the bridge. The fake service records the calls that
// the checks read back.
class MainWindowTest : public test::UiTest {
 protected:
  void TearDown() override {
    test::UiTest::TearDown();
    // The window goes while cfg, svc and bridge, which it was built from, are still alive.
    win.reset();
  }

  // Settings and pending pairs that the first table should show must be in place before this call,
  // because the constructor already fills the table.
  MainWindow& make() {
    win = std::make_unique<MainWindow>(*cfg, svc, bridge, QIcon());
    // The lambda captures the fixture, not the value, so a test can change `tray` after the window
    // is built and the next question gets the new answer.
    win->tray_available = [this] { return tray; };
    return *win;
  }
  // Reports arrive queued: a status sent after `kind` shows that it was
  // handled.
  void event_then_status(const std::string& kind, const EventPayload& p) {
    bridge.report_event(kind, p);
    bridge.report_status("idle", "sentinel");
    ASSERT_TRUE(wait_until([&] { return win->status_lbl->text() == "sentinel"; }));
  }
  // item() is null for a cell that doesn't exist, so row and col must lie within the filled table.
  QString cell(int row, int col) const { return win->table->item(row, col)->text(); }

  test::TempDir data;
  // Its initializer uses data.path(), so `data` has to be declared above it.
  std::unique_ptr<Config> cfg = test::ui_config(data.path());
  test::FakeSync svc;
  Bridge bridge;
  bool tray = false;
  test::TempDir tmp;
  // Declared last so that it is destroyed first, should it still exist when the fixture's members
  // go.
  std::unique_ptr<MainWindow> win;
};

TEST_F(MainWindowTest, NewWindowShowsItsFrame) {
  make();
  EXPECT_EQ(win->windowTitle(), "Quilvane Veltry");
  EXPECT_EQ(win->size(), QSize(980, 700));
  EXPECT_EQ(win->centralWidget()->objectName(), "page");
  // No status has been reported yet, so this is the text the window starts with.
  EXPECT_EQ(win->status_lbl->text(), "Starting…");
  EXPECT_EQ(win->status_lbl->objectName(), "status");
  EXPECT_EQ(win->sub_lbl->text(), "");
  EXPECT_EQ(win->sub_lbl->objectName(), "muted");
  EXPECT_EQ(win->sync_btn->text(), "Sync now");
  EXPECT_FALSE(win->sync_btn->isFlat());
  EXPECT_EQ(win->pause_btn->text(), "Pause");
  EXPECT_TRUE(win->pause_btn->isFlat());
  // Fatal on a mismatch, because the loop below relies on there being four tabs.
  ASSERT_EQ(win->tabs->count(), 4);
  const QString titles[] = {"Folders", "Activity", "Settings", "Account"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(win->tabs->tabText(i), titles[i]);
  EXPECT_EQ(win->tabs->currentIndex(), 0);
  EXPECT_TRUE(win->timer->isActive());
  EXPECT_EQ(win->timer->interval(), 3000);
  EXPECT_FALSE(win->isVisible());  // start-up shows it

  // The Folders tab: an empty table of four stretched, read-only columns
  // and five buttons, all usable with nothing selected.
  auto* t = win->table;
  EXPECT_EQ(t->rowCount(), 0);
  ASSERT_EQ(t->columnCount(), 4);
  const QString heads[] = {"On this computer", "Syncs with", "How", "Status"};
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(t->horizontalHeaderItem(c)->text(), heads[c]);
    EXPECT_EQ(t->horizontalHeader()->sectionResizeMode(c), QHeaderView::Stretch);
  }
  EXPECT_EQ(t->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(t->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_TRUE(t->verticalHeader()->isHidden());
  const std::pair<QPushButton*, const char*> buttons[] = {
      {win->add_btn, "Add folder…"},       {win->edit_btn, "Change…"},
      {win->open_btn, "Open folder"},      {win->versions_btn, "Old versions…"},
      {win->remove_btn, "Stop syncing"},
  };
  for (const auto& [b, text] : buttons) {
    EXPECT_EQ(b->text(), text);
    // Only the add button is raised; the other four must be flat.
    EXPECT_EQ(b->isFlat(), b != win->add_btn) << text;
    EXPECT_TRUE(b->isEnabled()) << text;
  }
}

TEST_F(MainWindowTest, StatusesShowInTheirColoursAndBringPauseInLine) {
  make();
  // The last key is one the window has no colour for, and it must fall back to #e8eef7 instead of
  // keeping the colour of the status before it.
  const std::pair<const char*, const char*> colours[] = {
      {"ok", "#34d399"},      {"syncing", "#5ab4ff"}, {"paused", "#fbbf24"},
      {"offline", "#fbbf24"}, {"attention", "#f87171"}, {"error", "#f87171"},
      {"signin", "#f87171"},  {"idle", "#9db2cc"},      {"something new", "#e8eef7"},
  };
  for (const auto& [key, colour] : colours) {
    // A different text for each key, so the wait can't end on what an earlier status left in the
    // label.
    const QString text = QString("text for ") + key;
    bridge.report_status(key, text.toStdString());
    ASSERT_TRUE(wait_until([&] { return win->status_lbl->text() == text; })) << key;
    EXPECT_EQ(win->status_lbl->styleSheet(), QString("color:") + colour) << key;
  }
  // A status follows the service's flag, whoever changed it; the text is
  // shown as it came, never as markup.
  svc.is_paused = true;
  bridge.report_status("error", "<b>Server said:</b> no");
  // The button is the thing to wait for here: nothing clicked it, so its text can change only
  // through the status that follows the flag.
  ASSERT_TRUE(wait_until([&] { return win->pause_btn->text() == "Resume"; }));
  EXPECT_EQ(win->status_lbl->textFormat(), Qt::PlainText);
  EXPECT_EQ(win->status_lbl->text(), "<b>Server said:</b> no");
  svc.is_paused = false;
  bridge.report_status("ok", "Up to date");
  ASSERT_TRUE(wait_until([&] { return win->pause_btn->text() == "Pause"; }));
}

TEST_F(MainWindowTest, PauseFlipsTheServiceAndSyncNowWakesIt) {
  make();
  win->pause_btn->click();
  // No wait is needed, since click() runs the connected slots before it returns, unlike the queued
  // reports of the bridge.
  EXPECT_TRUE(svc.paused());
  EXPECT_EQ(win->pause_btn->text(), "Resume");
  win->pause_btn->click();
  EXPECT_FALSE(svc.paused());
  EXPECT_EQ(win->pause_btn->text(), "Pause");
  // The recorded arguments show that each click asked for the opposite of the current state, once
  // per click.
  EXPECT_EQ(svc.paused_calls, (std::vector<bool>{true, false}));
  win->sync_btn->click();
  EXPECT_EQ(svc.sync_now_calls, 1);
}

// A held deletion of `here` and `there` paths in the link of folder "Docs".
HeldDeletion held(const std::string& pair, int here, int there) {
  std::vector<std::string> h, t;
  for (int i = 0; i < here; ++i) h.push_back("h" + std::to_string(i) + ".txt");
  for (int i = 0; i < there; ++i) t.push_back("sub/t" + std::to_string(i) + ".txt");
  // The id is the first twelve characters of the pair key: "aaaaaaaaaaa4:nas" would give
  // "aaaaaaaaaaa4". A shorter key such as "b:nas" is taken whole, because substr stops at the end.
  // The questions name the folder by the last part of `local`, here "Docs".
  return {pair, Json{{"id", pair.substr(0, 12)}, {"local", "/home/ann/Docs"}},
          MassDelete(h, t)};
}

// A message box's button by its text (the box lays them out by role).
QAbstractButton* button(QWidget* w, const char* text) {
  // `w` must be a QMessageBox; for another widget the cast gives null.
  for (QAbstractButton* b : qobject_cast<QMessageBox*>(w)->buttons()) {
    if (b->text() == text) return b;
  }
  // Marks the test as failed but doesn't stop it, so the caller gets null and has to check before
  // using the button.
  ADD_FAILURE() << "no button " << text;
  return nullptr;
}

QString listed(const char* prefix, int from, int to) {
  QStringList l;
  // `to` is left out: listed("h", 0, 3) gives h0.txt, h1.txt and h2.txt, one per line with no
  // newline at the end.
  for (int i = from; i < to; ++i) l << QString("%1%2.txt").arg(prefix).arg(i);
  return l.join('\n');
}

TEST_F(MainWindowTest, HeldDeletionAsksWithTheCountsAndListsAndKeepsFilesByDefault) {
  const Json link = new_link((tmp.path()).string(), Id(1), "Docs");
  // A pair key is the link's id, a colon and the side; pending deletions and approvals are both
  // matched by it.
  const std::string pair = link["id"].get<std::string>() + ":cloud";
  // The link's folder is the existing tmp directory, so once nothing is pending its row can say
  // "On" and not "Folder missing!".
  cfg->set("links", Json::array({link}));
  svc.pending = {pair};
  make();
  ASSERT_EQ(cell(0, 3), "Waiting for you");

  struct Case {
    int here, there;
    QString count;
    QString informative;
    std::function<void(QMessageBox*)> answer;
    bool approved;
  };
  // The count adds up both places, while the lists are cut at ten names per place. 25 names leave
  // "15 more"; 3 and 30 make 33, with only the second list cut at "20 more"; 10 and 10 fit
  // exactly, so neither has a "more" line. Return and Escape must both mean no, and only a click
  // on the other button approves.
  const Case cases[] = {
      {25, 0, "25",
       "On this computer:\n" + listed("h", 0, 10) + "\n…and 15 more",
       [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); }, false},
      {3, 30, "33",
       "On this computer:\n" + listed("h", 0, 3) + "\nIn the other place:\n" +
           listed("sub/t", 0, 10) + "\n…and 20 more",
       [](QMessageBox* b) { button(b, "Yes, delete them")->click(); }, true},
      {10, 10, "20",
       "On this computer:\n" + listed("h", 0, 10) + "\nIn the other place:\n" +
           listed("sub/t", 0, 10),
       [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count.toStdString());
    // The wait below ends as soon as an answer is recorded, so the one from the previous case has
    // to go first.
    svc.approved.clear();
    // The previous answer took the pair out of the pending ones, as the "On" at the end of the
    // loop shows, so it is put back for this case.
    svc.pending = {pair};
    win->refresh_all();
    win->hide();  // waiting in the tray
    test::ModalDriver modal;
    bool shown_first = false;
    modal.then([&](QWidget* w) {
      // Read while the question is open, since the window must be up before the box and not only
      // after the answer.
      shown_first = win->isVisible();
      auto* box = qobject_cast<QMessageBox*>(w);
      ASSERT_TRUE(box);
      EXPECT_EQ(box->parentWidget(), win.get());
      EXPECT_EQ(box->icon(), QMessageBox::Warning);
      EXPECT_EQ(box->informativeText(), c.informative);
      ASSERT_EQ(box->buttons().size(), 2);
      QAbstractButton* yes = button(box, "Yes, delete them");
      QAbstractButton* no = button(box, "No, put them back");
      ASSERT_TRUE(yes && no);
      EXPECT_EQ(box->buttonRole(yes), QMessageBox::DestructiveRole);
      EXPECT_EQ(box->buttonRole(no), QMessageBox::RejectRole);
      // The default button takes Return and the escape button takes Escape, so a hasty key press
      // keeps the files.
      EXPECT_EQ(box->defaultButton(), no);
      EXPECT_EQ(box->escapeButton(), no);
      c.answer(box);
    });
    bridge.report_event("mass_delete", held(pair, c.here, c.there));
    // The report is queued and the box waits for its answer, so a recorded approval means that the
    // handler above has finished.
    ASSERT_TRUE(wait_until([&] { return !svc.approved.empty(); }));
    ASSERT_EQ(modal.seen().size(), 1u);
    EXPECT_EQ(modal.seen()[0].title, "Quilvane Veltry");
    EXPECT_EQ(modal.seen()[0].text,
              "<b>" + c.count +
                  " files would be deleted</b> in “Docs”.<br>This usually means a folder was "
                  "deleted or moved on purpose - or something went wrong.");
    EXPECT_TRUE(shown_first);
    EXPECT_EQ(svc.approved[0], std::make_pair(pair, c.approved));
    EXPECT_EQ(cell(0, 3), "On");  // refreshed after the answer
  }
}

TEST_F(MainWindowTest, HeldDeletionShowsNamesAsTheyAre) {
  make();
  auto h = held("p:cloud", 1, 0);
  // The path holds a tag and an entity. The question's main text is rich text, so both must be
  // escaped: `a<b>&amp;` becomes `a&lt;b&gt;&amp;amp;`, which the user sees as the original name.
  h.link["local"] = "/home/ann/a<b>&amp;";
  h.held.here = {"<i>x</i>.txt"};
  test::ModalDriver modal;
  QString shown;
  modal.then([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    // The box's own text properties don't tell how the file list is drawn, so the label that shows
    // it is looked up among the children.
    for (auto* l : box->findChildren<QLabel*>()) {
      if (l->text().contains("x</i>")) {
        // The "rich: " prefix makes the comparison below fail if the label would interpret the
        // name as markup.
        shown = l->textFormat() == Qt::PlainText ? l->text() : QString("rich: ") + l->text();
      }
    }
    // Closing the box without choosing a button must count as no.
    box->reject();
  });
  bridge.report_event("mass_delete", h);
  ASSERT_TRUE(wait_until([&] { return !svc.approved.empty(); }));
  EXPECT_TRUE(modal.seen()[0].text.contains("in “a&lt;b&gt;&amp;amp;”."));
  EXPECT_EQ(shown, "On this computer:\n<i>x</i>.txt");
  EXPECT_EQ(svc.approved[0], std::make_pair(std::string("p:cloud"), false));
}

TEST_F(MainWindowTest, AHeldDeletionOfAnotherPairAsksOverTheFirst) {
  make();
  test::ModalDriver modal;
  // Leaves the first box unanswered and reports a second pair from inside it, so the next step
  // gets the box for "b:nas" and the last one returns to "a:cloud". Approvals therefore arrive in
  // the reverse of the order of the events.
  modal.then([&](QWidget*) { bridge.report_event("mass_delete", held("b:nas", 30, 0)); });
  modal.then([](QWidget* w) { button(w, "Yes, delete them")->click(); });
  modal.then([](QWidget* w) { button(w, "No, put them back")->click(); });
  bridge.report_event("mass_delete", held("a:cloud", 30, 0));
  ASSERT_TRUE(wait_until([&] { return svc.approved.size() == 2; }));
  EXPECT_EQ(svc.approved[0], std::make_pair(std::string("b:nas"), true));
  EXPECT_EQ(svc.approved[1], std::make_pair(std::string("a:cloud"), false));
}

TEST_F(MainWindowTest, SignedOutEmptiesTheAccountTellsTheUserAndRunsTheSetup) {
  // Filled before the sign-out, so that the empty account checked at the end is a real change.
  cfg->set("account", Json{{"name", "Ann"}, {"email", "ann@example.org"}, {"device_id", 7}});
  make();
  win->hide();
  test::ModalDriver modal;  // closes both
  bridge.report_event("signed_out", std::monostate{});
  // Applying comes after the wizard has closed, so by then both dialogs have been recorded.
  ASSERT_TRUE(wait_until([&] { return svc.apply_calls == 1; }));
  ASSERT_EQ(modal.seen().size(), 2u);
  EXPECT_EQ(modal.seen()[0].class_name, "QMessageBox");
  EXPECT_EQ(modal.seen()[0].title, "Quilvane Veltry");
  EXPECT_EQ(modal.seen()[0].text,
            "This computer was signed out of Quilvane Files. Sign in again to keep syncing.");
  EXPECT_TRUE(modal.seen()[0].has_parent);
  EXPECT_EQ(modal.seen()[1].class_name, "qvn::ui::SetupWizard");
  EXPECT_TRUE(win->isVisible());
  // Emptied on disk, and it stays so although the wizard was closed.
  EXPECT_EQ(Config(test::failing_store_options(data.path())).get("account"), Json::object());
}

TEST_F(MainWindowTest, OtherEventsChangeNothing) {
  make();
  test::ModalDriver modal;
  event_then_status("changes", std::monostate{});
  event_then_status("log", std::string("Upload failed: a.txt"));
  event_then_status("mass_delete", std::string("not a held deletion"));
  event_then_status("something else", std::monostate{});
  EXPECT_TRUE(modal.seen().empty());
  EXPECT_EQ(svc.apply_calls, 0);
}

TEST_F(MainWindowTest, FoldersTableHasARowPerLinkInOrder) {
  fs::create_directories(tmp / "Work");
  // A regular file where a folder is expected; its row must read "Folder missing!" just like a
  // path that doesn't exist.
  test::write_file(tmp / "a-file", "x");
  // "Gone" is only a path at this point; the folder is created near the end of the test.
  const std::string work = (tmp / "Work").string(), gone = (tmp / "Gone").string();
  auto link = [](const char* id, const std::string& local, const char* target, Json remote,
                 const char* mode) {
    Json l{{"id", id},     {"local", local}, {"remote_folder_id", nullptr},
           {"remote_name", remote}, {"mode", mode}, {"target", target}};
    return l;
  };
  Json links = Json::array();
  links.push_back(link("aaaaaaaaaaa1", work, "cloud", "Work", "sync"));
  links.push_back(link("aaaaaaaaaaa2", gone, "nas", "", "backup"));
  links.back()["nas_path"] = "/mnt/nas/docs";
  // Three fallbacks in one row: a null remote name shows as "My Files", a link without nas_path
  // shows empty brackets, and the mode "mirror" shows as "Backup only".
  links.push_back(link("aaaaaaaaaaa3", (tmp / "a-file").string(), "both", nullptr, "mirror"));
  // An unknown target is shown as it is written. The folder is missing too, but the held deletion
  // takes precedence in the status column.
  links.push_back(link("aaaaaaaaaaa4", gone, "ftp", "x", "sync"));
  links.push_back(link("aaaaaaaaaaa5", work, "cloud", "", "sync"));
  // A disabled link still gets its row, and its status is "On" like that of an enabled one.
  links.back()["enabled"] = false;
  links.push_back(link("aaaaaaaaaaa6", gone, "both", "Docs", "sync"));
  links.back()["nas_path"] = "//nas/share";
  cfg->set("links", links);
  // Held: the fourth link's NAS pair and the sixth's cloud pair; a key
  // whose id merely begins with the fifth's id is not the fifth's.
  svc.pending = {"aaaaaaaaaaa4:nas", "aaaaaaaaaaa5x:cloud", "aaaaaaaaaaa6:cloud"};
  make();

  const std::vector<std::vector<QString>> want = {
      {QString::fromStdString(work), "Quilvane Files › Work", "Two-way sync", "On"},
      {QString::fromStdString(gone), "NAS  [/mnt/nas/docs]", "Backup only", "Folder missing!"},
      {QString::fromStdString((tmp / "a-file").string()), "Quilvane Files + NAS › My Files  []",
       "Backup only", "Folder missing!"},
      {QString::fromStdString(gone), "ftp", "Two-way sync", "Waiting for you"},
      {QString::fromStdString(work), "Quilvane Files › My Files", "Two-way sync", "On"},
      {QString::fromStdString(gone), "Quilvane Files + NAS › Docs  [//nas/share]",
       "Two-way sync", "Waiting for you"},
  };
  ASSERT_EQ(win->table->rowCount(), static_cast<int>(want.size()));
  for (int r = 0; r < win->table->rowCount(); ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(cell(r, c), want[r][c]) << r << "," << c;
      // Every cell carries the link's id, so whichever column is looked at, the row leads back to
      // its link.
      EXPECT_EQ(win->table->item(r, c)->data(Qt::UserRole).toString(),
                QString("aaaaaaaaaaa%1").arg(r + 1))
          << r << "," << c;
    }
  }

  // Rebuilt whole from the settings; the folder that appeared shows "On".
  fs::create_directories(gone);
  // Keeps just the NAS link, whose folder now exists: the table must shrink from six rows to one
  // and the status must change.
  cfg->set("links", Json::array({links[1]}));
  win->refresh_all();
  ASSERT_EQ(win->table->rowCount(), 1);
  EXPECT_EQ(cell(0, 3), "On");
  win->table->selectRow(0);
  ASSERT_TRUE(win->_sel_link());
  // Compares the whole link, so the selection has to give back the settings entry and not only the
  // columns shown.
  EXPECT_EQ(*win->_sel_link(), links[1]);
}

TEST_F(MainWindowTest, RefreshStopsAtALinkItCannotRead) {
  const Json good = new_link("/a", Id(1), "A");
  // The middle link has no local folder. "A" is already in the table when reading it throws, and
  // "C" is never reached, hence one row.
  cfg->set("links", Json::array({good, Json{{"id", "bbbbbbbbbbbb"}, {"target", "cloud"}},
                                 new_link("/c", Id(2), "C")}));
  make();  // the window is built all the same
  ASSERT_EQ(win->table->rowCount(), 1);
  EXPECT_EQ(cell(0, 0), "/a");
  // The constructor contains this error so the window can open, but a direct call passes it on to
  // the caller.
  EXPECT_THROW(win->refresh_all(), std::exception);
}

TEST_F(MainWindowTest, ShowNormalBringsBackAHiddenOrMinimisedWindow) {
  make();
  // Minimised and then hidden, because a plain show() would bring the window back still minimised.
  win->showMinimized();
  win->hide();
  win->show_normal();
  EXPECT_TRUE(win->isVisible());
  EXPECT_FALSE(win->isMinimized());
  // Activation is granted by the window system some time after the request, so it has to be waited
  // for.
  EXPECT_TRUE(wait_until([&] { return win->isActiveWindow(); }));
}

TEST_F(MainWindowTest, ClosingHidesWithATrayAndClosesWithout) {
  make();
  tray = true;
  win->show();
  // close() returns false when the window ignores the close event.
  EXPECT_FALSE(win->close());  // refused: hidden instead
  EXPECT_FALSE(win->isVisible());
  tray = false;
  win->show();
  EXPECT_TRUE(win->close());
  EXPECT_FALSE(win->isVisible());
  // The sum is zero only if neither kind of call was made: closing the window must not pause or
  // start syncing.
  EXPECT_EQ(svc.sync_now_calls + static_cast<int>(svc.paused_calls.size()), 0);
}

TEST_F(MainWindowTest, QuitEndsTheLoopWithTheWindowShownAndATray) {
  make();
  // With a tray, an ordinary close is refused, so this checks that quitting isn't stopped by the
  // same rule.
  tray = true;
  win->show();
  // Other top-level windows, as the tray's own icon window is on X11: Qt
  // stops closing windows at the first that refuses, in no fixed order,
  // and a window left open cancels the quit.
  std::vector<std::unique_ptr<QWidget>> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(std::make_unique<QWidget>());
    others.back()->show();
  }
  // quit() has no effect before the event loop runs, so it is posted to fire once exec() has
  // started.
  QTimer::singleShot(0, [] { QApplication::quit(); });
  // Only when the first quit was refused: hide and quit again, so that
  // the test ends.
  bool again = false;
  QTimer fallback;
  fallback.setSingleShot(true);
  QObject::connect(&fallback, &QTimer::timeout, [&] {
    again = true;
    win->hide();
    QApplication::quit();
  });
  fallback.start(10000);
  QApplication::exec();
  // True would mean that the loop ended only through the fallback after ten seconds.
  EXPECT_FALSE(again);
  EXPECT_FALSE(win->isVisible());
}

TEST_F(MainWindowTest, ClosingWithoutATrayEndsTheProgram) {
  make();
  int quits = 0;
  // Replaces the real quit, which would act on the test program itself, with a counter.
  win->quit_app = [&] { ++quits; };
  tray = true;
  win->show();
  win->close();
  tray = false;
  win->show();
  win->close();
  // The quit may follow after close() has returned, so the count is waited for.
  ASSERT_TRUE(wait_until([&] { return quits > 0; }));
  EXPECT_EQ(quits, 1);  // the close with a tray only hid the window
}

TEST_F(MainWindowTest, RunSetupAppliesAndRefreshesWhateverTheWizardDid) {
  make();
  // Set after the window was built, so the row found at the end must come from the refresh that
  // run_setup() does.
  cfg->set("links", Json::array({new_link("/x", Id(1), "X")}));
  test::ModalDriver modal;  // closes the wizard at once
  // Returns only when the wizard has closed, so the checks below need no wait.
  win->run_setup();
  ASSERT_EQ(modal.seen().size(), 1u);
  EXPECT_EQ(modal.seen()[0].class_name, "qvn::ui::SetupWizard");
  EXPECT_FALSE(modal.seen()[0].has_parent);
  EXPECT_EQ(svc.apply_calls, 1);
  EXPECT_EQ(win->table->rowCount(), 1);
}

}  // namespace
}  // namespace qvn::ui
