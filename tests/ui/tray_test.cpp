// The tray icon over a fake service: its menu, clicks on the icon, and a
// Pause entry that always tells the truth.
#include <memory>

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPushButton>
#include <gtest/gtest.h>

#include "qvnsync/storage/config.h"
#include "support/fake_sync.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/bridge.h"
#include "ui/main_window.h"
#include "ui/tray.h"

namespace qvn::ui {
namespace {

using test::wait_until;

// Builds the window and the tray over the same FakeSync, so a pause made through either one can be
// read back through the other. Members are initialised in declaration order, which is why data
// comes before the cfg made from its path.
class TrayTest : public test::UiTest {
 protected:
  void SetUp() override {
    win = std::make_unique<MainWindow>(*cfg, svc, bridge, QIcon());
    tray = make_tray(*qApp, *win, svc, QIcon());
  }
  void TearDown() override {
    // The base class finishes while both objects still exist. Then the tray goes before the
    // window, since it was built on *win.
    test::UiTest::TearDown();
    tray.reset();
    win.reset();
  }
  // Opens the menu as a right click would, and closes it again.
  void open_menu() {
    // popup() returns without waiting for a choice, unlike exec(), so the helper can go on to wait
    // for the menu and hide it.
    tray->menu.popup(QPoint(0, 0));
    ASSERT_TRUE(wait_until([&] { return tray->menu.isVisible(); }));
    tray->menu.hide();
  }

  test::TempDir data;
  std::unique_ptr<Config> cfg = test::ui_config(data.path());
  test::FakeSync svc;
  Bridge bridge;
  std::unique_ptr<MainWindow> win;
  std::unique_ptr<Tray> tray;
};

TEST_F(TrayTest, MenuOpensSyncsAndShowsTheWindow) {
  EXPECT_EQ(tray->icon.toolTip(), "Quilvane Veltry");
  EXPECT_TRUE(tray->icon.isVisible());
  EXPECT_EQ(tray->icon.contextMenu(), &tray->menu);
  QStringList texts;
  // A separator becomes "--", so one comparison covers the entries, their order and where the line
  // falls.
  for (QAction* a : tray->menu.actions()) texts << (a->isSeparator() ? "--" : a->text());
  EXPECT_EQ(texts, (QStringList{"Open Quilvane Veltry", "Sync now", "Pause", "--", "Quit"}));

  tray->sync_act->trigger();
  EXPECT_EQ(svc.sync_now_calls, 1);
  // Syncing leaves the window hidden, so its appearance below is due to the open entry.
  EXPECT_FALSE(win->isVisible());
  tray->open_act->trigger();
  EXPECT_TRUE(win->isVisible());
}

TEST_F(TrayTest, AClickOrDoubleClickShowsTheWindowOtherClicksDoNot) {
  const std::pair<QSystemTrayIcon::ActivationReason, bool> cases[] = {
      {QSystemTrayIcon::Context, false},     {QSystemTrayIcon::MiddleClick, false},
      {QSystemTrayIcon::Unknown, false},     {QSystemTrayIcon::Trigger, true},
      {QSystemTrayIcon::DoubleClick, true},
  };
  for (const auto& [reason, shows] : cases) {
    // Hidden again before each reason, or the window shown by Trigger would still be visible for
    // DoubleClick.
    win->hide();
    emit tray->icon.activated(reason);
    EXPECT_EQ(win->isVisible(), shows) << reason;
  }
}

TEST_F(TrayTest, PauseEntryFlipsTheFlagAndReadsTheTruthWhenTheMenuOpens) {
  tray->pause_act->trigger();
  EXPECT_TRUE(svc.paused());
  EXPECT_EQ(tray->pause_act->text(), "Resume");
  EXPECT_EQ(win->pause_btn->text(), "Resume");
  tray->pause_act->trigger();
  EXPECT_FALSE(svc.paused());
  EXPECT_EQ(tray->pause_act->text(), "Pause");

  // Paused through the window's button: the menu reads "Resume" once it
  // opens, and choosing it resumes.
  win->pause_btn->click();
  // The flag was changed outside the tray, so the text is read after the menu has opened.
  open_menu();
  EXPECT_EQ(tray->pause_act->text(), "Resume");
  tray->pause_act->trigger();
  EXPECT_FALSE(svc.paused());
  EXPECT_EQ(tray->pause_act->text(), "Pause");
  EXPECT_EQ(win->pause_btn->text(), "Pause");
}

}  // namespace
}  // namespace qvn::ui
