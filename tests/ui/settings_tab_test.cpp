// The Settings tab over a fake service and a real settings file: what it
// loads (through the readers the service uses), what it writes and in
// which shape, and what a failing write or start-with-the-computer entry
// does.
#include <filesystem>
#include <memory>
#include <string>

#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <gtest/gtest.h>

#include "qvnsync/platform/autostart.h"
#include "qvnsync/service/autostart.h"
#include "qvnsync/storage/config.h"
#include "support/fake_sync.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/bridge.h"
#include "ui/main_window.h"

namespace qvn::ui {
namespace {

namespace fs = std::filesystem;

class SettingsTabTest : public test::UiTest {
 protected:
  void TearDown() override {
    test::UiTest::TearDown();
    win.reset();
    std::error_code ec;
    fs::remove_all(entry().parent_path(), ec);
  }
  MainWindow& make() {
    win = std::make_unique<MainWindow>(*cfg, svc, bridge, QIcon());
    return *win;
  }
  static fs::path entry() { return platform::desktop_entry_path(autostart::NAME); }
  Json saved() const { return Json::parse(test::read_file(cfg->path())); }

  test::TempDir data;
  std::unique_ptr<Config> cfg = test::ui_config(data.path());
  test::FakeSync svc;
  Bridge bridge;
  std::unique_ptr<MainWindow> win;
};

struct Shown {
  int up, down;
  bool sch_on;
  std::vector<int> days;
  QString start, end;
  bool autostart;
  int interval;
};

Shown shown(const MainWindow& w) {
  Shown s{w.settings->up->value(), w.settings->down->value(), w.settings->sch_on->isChecked(), {},
          w.settings->t_start->time().toString("HH:mm"), w.settings->t_end->time().toString("HH:mm"),
          w.settings->auto_start->isChecked(), w.settings->interval->value()};
  for (int i = 0; i < 7; ++i) {
    if (w.settings->days[i]->isChecked()) s.days.push_back(i);
  }
  return s;
}

TEST_F(SettingsTabTest, LoadsWhatTheServiceReadsWithinTheWidgetsBounds) {
  struct Case {
    const char* name;
    Json settings;  // top-level keys over the defaults
    Shown want;
  } cases[] = {
      {"defaults", Json::object(), {0, 0, false, {0, 1, 2, 3, 4}, "08:00", "17:00", true, 30}},
      {"hand-edited",
       {{"speed", {{"up_kbps", "250"}, {"down_kbps", 5000000}}},
        {"schedule", {{"enabled", true}, {"days", {6, 5}}, {"start", "22:30"}, {"end", "06:15"}}},
        {"autostart", false},
        {"interval", 5}},
       {250, 1000000, true, {5, 6}, "22:30", "06:15", false, 15}},
      {"keys missing",
       {{"speed", {{"down_kbps", 12.9}}}, {"schedule", {{"enabled", true}}}, {"interval", 99999}},
       {0, 12, false, {}, "08:00", "17:00", true, 3600}},
      // A schedule the service can't use never pauses: it shows as off, with
      // what could be read.
      {"unusable schedule",
       {{"schedule", {{"enabled", true}, {"days", {1, 9}}, {"start", "7:00"}, {"end", "18:00"}}},
        {"speed", {{"up_kbps", -3}}},
        {"interval", "x"}},
       {0, 0, false, {1}, "08:00", "18:00", true, 30}},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg->set("speed", DEFAULTS.at("speed"));
    cfg->set("schedule", DEFAULTS.at("schedule"));
    cfg->set("autostart", true);
    cfg->set("interval", 30);
    for (const auto& [k, v] : c.settings.items()) cfg->set(k, v);
    win->refresh_all();
    const Shown s = shown(*win);
    EXPECT_EQ(s.up, c.want.up);
    EXPECT_EQ(s.down, c.want.down);
    EXPECT_EQ(s.sch_on, c.want.sch_on);
    EXPECT_EQ(s.days, c.want.days);
    EXPECT_EQ(s.start, c.want.start);
    EXPECT_EQ(s.end, c.want.end);
    EXPECT_EQ(s.autostart, c.want.autostart);
    EXPECT_EQ(s.interval, c.want.interval);
  }
  EXPECT_EQ(win->settings->up->text(), "No limit");
  EXPECT_EQ(win->settings->t_start->displayFormat(), "h:mm AP");
}

TEST_F(SettingsTabTest, SavesFourKeysInTheirShapesAndOrderThenTheEntryThenApplies) {
  make();
  win->settings->up->setValue(0);
  win->settings->down->setValue(512);
  win->settings->sch_on->setChecked(false);  // the rest of the schedule is saved all the same
  for (int i = 0; i < 7; ++i) win->settings->days[i]->setChecked(i == 0 || i == 2 || i == 6);
  win->settings->t_start->setTime(QTime(13, 5));
  win->settings->t_end->setTime(QTime(0, 0));  // before the start: saved unchecked
  win->settings->interval->setValue(15);
  win->settings->auto_start->setChecked(true);
  win->settings->save_btn->click();

  const Json doc = saved();
  EXPECT_EQ(doc["speed"].dump(), R"({"up_kbps":0,"down_kbps":512})");
  EXPECT_EQ(doc["schedule"].dump(),
            R"({"enabled":false,"days":[0,2,6],"start":"13:05","end":"00:00"})");
  EXPECT_EQ(doc["interval"], 15);
  EXPECT_EQ(doc["autostart"], true);
  // Each key kept its place in the file.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  std::vector<std::string> want_keys;
  for (const auto& [k, v] : DEFAULTS.items()) want_keys.push_back(k);
  EXPECT_EQ(keys, want_keys);
  EXPECT_TRUE(fs::is_regular_file(entry()));
  EXPECT_EQ(win->settings->set_msg->text(), "Saved.");
  test::drain_jobs();  // the service applies the settings in a service job
  EXPECT_EQ(svc.apply_calls, 1);
  EXPECT_EQ(win->settings->down->value(), 512);  // no reload

  // Off again: the entry goes; no day saves as an empty list.
  for (auto* d : win->settings->days) d->setChecked(false);
  win->settings->auto_start->setChecked(false);
  win->settings->save_btn->click();
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(saved()["schedule"]["days"], Json::array());
  EXPECT_EQ(saved()["autostart"], false);
  test::drain_jobs();
  EXPECT_EQ(svc.apply_calls, 2);
  EXPECT_EQ(svc.gui_thread_calls, 0);
}

TEST_F(SettingsTabTest, AFailingWriteIsShownAndNothingIsUsed) {
  cfg->set("interval", 60);
  make();
  const std::string before = test::read_file(cfg->path());
  // The temporary file's place is taken by a folder that is not empty.
  test::write_file(data / "settings.tmp" / "x", "");
  win->settings->interval->setValue(900);
  win->settings->down->setValue(64);
  win->settings->auto_start->setChecked(true);
  win->settings->save_btn->click();

  EXPECT_TRUE(win->settings->set_msg->text().startsWith("Couldn't save the settings: "))
      << win->settings->set_msg->text().toStdString();
  EXPECT_GT(win->settings->set_msg->text().size(), QString("Couldn't save the settings: ").size());
  EXPECT_EQ(test::read_file(cfg->path()), before);
  // The sync thread reads these from memory: they must be the old ones.
  EXPECT_EQ(cfg->interval(), 60);
  EXPECT_EQ(cfg->down_kbps(), 0);
  EXPECT_EQ(svc.apply_calls, 0);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(win->settings->interval->value(), 900);  // the edits wait for another try

  fs::remove_all(data / "settings.tmp");
  win->settings->save_btn->click();
  EXPECT_EQ(win->settings->set_msg->text(), "Saved.");
  EXPECT_EQ(saved()["interval"], 900);
  test::drain_jobs();
  EXPECT_EQ(svc.apply_calls, 1);
}

TEST_F(SettingsTabTest, AnEntryThatCannotChangeIsShownAfterSavingAndApplying) {
  make();
  test::write_file(entry() / "x", "");  // a folder where the entry goes
  win->settings->interval->setValue(120);
  win->settings->auto_start->setChecked(true);
  win->settings->save_btn->click();
  const QString prefix = "Saved, but start-with-computer couldn't be changed: ";
  EXPECT_TRUE(win->settings->set_msg->text().startsWith(prefix)) << win->settings->set_msg->text().toStdString();
  EXPECT_GT(win->settings->set_msg->text().size(), prefix.size());
  EXPECT_EQ(saved()["interval"], 120);
  test::drain_jobs();
  EXPECT_EQ(svc.apply_calls, 1);
}

// Widgets that never loaded hold built-in defaults: saving them would put
// interval 15, no limits and no autostart over the user's settings.
TEST_F(SettingsTabTest, ATabThatNeverLoadedSavesNothing) {
  cfg->set("interval", 120);
  const std::string before = test::read_file(cfg->path());
  SettingsTab tab(*cfg, svc);
  EXPECT_FALSE(tab.save_btn->isEnabled());
  tab.save();
  EXPECT_EQ(test::read_file(cfg->path()), before);
  EXPECT_EQ(svc.apply_calls, 0);

  tab.load();
  EXPECT_TRUE(tab.save_btn->isEnabled());
  EXPECT_EQ(tab.interval->value(), 120);
}

}  // namespace
}  // namespace qvn::ui
