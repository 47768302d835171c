// The Activity tab over a fake service with a real sync state: the rows and
// their texts, the 200-row window, the skipped names and the rate line.
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <gtest/gtest.h>

#include "qvnsync/core/errors.h"
#include "qvnsync/storage/config.h"
#include "qvnsync/storage/state.h"
#include "support/fake_sync.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/bridge.h"
#include "ui/main_window.h"

namespace qvn::ui {
namespace {

// FakeSync whose sync state can be made to fail, as a damaged or locked
// database would.
class BreakableSync : public test::FakeSync {
 public:
  State& state() override {
    if (broken) throw DbError("database disk image is malformed");
    return FakeSync::state();
  }
  bool broken = false;
};

class ActivityTabTest : public test::UiTest {
 protected:
  void SetUp() override { win = std::make_unique<MainWindow>(*cfg, svc, bridge, QIcon()); }
  void TearDown() override {
    test::UiTest::TearDown();
    win.reset();
  }
  QString cell(int row, int col) const { return win->activity->act->item(row, col)->text(); }

  test::TempDir data;
  std::unique_ptr<Config> cfg = test::ui_config(data.path());
  BreakableSync svc;
  Bridge bridge;
  std::unique_ptr<MainWindow> win;
};

// A row as the log keeps it, at a fixed time: 2026-03-05 14:07:09 UTC.
ActivityRow row(const std::string& kind, std::optional<std::string> path,
                std::optional<std::string> detail, std::int64_t ts = 1772719629) {
  return ActivityRow{1, ts, "0123456789ab:cloud", kind, std::move(path), std::move(detail)};
}

TEST(ActivityTexts, KindLabelsFileColumnAndTime) {
  struct Case {
    ActivityRow in;
    QString when, what, file;
  };
  const Case cases[] = {
      {row("up", "Docs/a.txt", std::nullopt), "Mar 05 02:07 PM", "Uploaded", "Docs/a.txt"},
      {row("down", "b.txt", ""), "Mar 05 02:07 PM", "Downloaded", "b.txt"},
      {row("deleted_here", "c", std::nullopt), "Mar 05 02:07 PM", "Removed here", "c"},
      {row("deleted_there", "d", std::nullopt), "Mar 05 02:07 PM", "Removed there", "d"},
      {row("conflict", "e.txt", "kept e (conflict).txt"), "Mar 05 02:07 PM", "Kept both",
       "e.txt  kept e (conflict).txt"},
      {row("error", "f.txt", "Server said: <b>no</b>"), "Mar 05 02:07 PM", "Problem",
       "f.txt  Server said: <b>no</b>"},
      {row("renamed", std::nullopt, "only a detail"), "Mar 05 02:07 PM", "renamed",
       "only a detail"},
      // Midnight and noon on the 12-hour clock; single-digit days padded.
      {row("up", "g", std::nullopt, 1767225600), "Jan 01 12:00 AM", "Uploaded", "g"},
      {row("up", "h", std::nullopt, 1767268800 + 59), "Jan 01 12:00 PM", "Uploaded", "h"},
      // Names read from a disk need not be UTF-8: replaced, never dropped.
      {row("up", std::string("bad\xff\xfe.txt"), std::nullopt), "Mar 05 02:07 PM", "Uploaded",
       QString("bad\uFFFD\uFFFD.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.kind + " " + c.in.path.value_or("-"));
    const ActivityTexts t = activity_texts(c.in);
    EXPECT_EQ(t.when, c.when);
    EXPECT_EQ(t.what, c.what);
    EXPECT_EQ(t.file, c.file);
  }

  // Local time, not UTC.
  const std::string tz = std::getenv("TZ") ? std::getenv("TZ") : "";
  setenv("TZ", "EST5", 1);
  tzset();
  const QString when = activity_texts(row("up", "a", std::nullopt)).when;
  setenv("TZ", tz.c_str(), 1);
  tzset();
  EXPECT_EQ(when, "Mar 05 09:07 AM");
}

TEST_F(ActivityTabTest, TabLayoutAndEmptyBeforeTheFirstTick) {
  ASSERT_EQ(win->tabs->tabText(1), "Activity");
  auto* t = win->activity->act;
  ASSERT_EQ(t->columnCount(), 3);
  const QString heads[] = {"When", "What", "File"};
  for (int c = 0; c < 3; ++c) EXPECT_EQ(t->horizontalHeaderItem(c)->text(), heads[c]);
  EXPECT_EQ(t->horizontalHeader()->sectionResizeMode(2), QHeaderView::Stretch);
  EXPECT_NE(t->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
  // Wide enough for a whole time and the longest label.
  EXPECT_GT(t->columnWidth(0), t->fontMetrics().horizontalAdvance("Dec 30 12:59 PM"));
  EXPECT_GT(t->columnWidth(1), t->fontMetrics().horizontalAdvance("Removed there"));
  EXPECT_TRUE(t->verticalHeader()->isHidden());
  EXPECT_EQ(t->editTriggers(), QAbstractItemView::NoEditTriggers);
  svc.state().log("p:cloud", "up", "a.txt");
  svc.warnings = {"skipped"};
  EXPECT_EQ(t->rowCount(), 0);  // nothing until the timer's first tick
  EXPECT_EQ(win->activity->warn->count(), 0);
  EXPECT_EQ(win->sub_lbl->text(), "");
  bool label = false;
  for (auto* l : win->tabs->widget(1)->findChildren<QLabel*>()) {
    label |= l->text() == "Skipped (names that can't be used on every system, etc.)";
  }
  EXPECT_TRUE(label);
}

TEST_F(ActivityTabTest, ShowsTheNewest200RowsNewestFirst) {
  win->tick();
  EXPECT_EQ(win->activity->act->rowCount(), 0);  // an empty log
  {
    WriteScope batch(svc.state());
    for (int i = 0; i < 2001; ++i) {
      svc.state().log("p:cloud", i % 2 ? "up" : "error", "f" + std::to_string(i),
                      i % 2 ? "" : "failed " + std::to_string(i));
    }
    batch.close();
  }
  win->tick();
  ASSERT_EQ(win->activity->act->rowCount(), 200);
  EXPECT_EQ(cell(0, 1), "Problem");
  EXPECT_EQ(cell(0, 2), "f2000  failed 2000");
  EXPECT_EQ(cell(1, 1), "Uploaded");
  EXPECT_EQ(cell(1, 2), "f1999");
  EXPECT_EQ(cell(199, 2), "f1801");
  EXPECT_FALSE(cell(0, 0).isEmpty());

  // Rewritten whole on every tick: a newer row pushes the rest down.
  svc.state().log("p:cloud", "down", "newest");
  win->tick();
  ASSERT_EQ(win->activity->act->rowCount(), 200);
  EXPECT_EQ(cell(0, 2), "newest");
  EXPECT_EQ(cell(1, 2), "f2000  failed 2000");
  EXPECT_EQ(cell(199, 2), "f1802  failed 1802");
}

TEST_F(ActivityTabTest, SkippedNamesShowTheFirst500AsTheyAre) {
  std::vector<std::string> names;
  names.push_back("<b>bold?</b>.txt");
  names.push_back(std::string("bad\xff.txt"));
  for (int i = 2; i < 600; ++i) names.push_back("n" + std::to_string(i));
  svc.warnings = names;
  win->tick();
  ASSERT_EQ(win->activity->warn->count(), 500);
  EXPECT_EQ(win->activity->warn->item(0)->text(), "<b>bold?</b>.txt");
  EXPECT_EQ(win->activity->warn->item(1)->text(), QString("bad\uFFFD.txt"));
  EXPECT_EQ(win->activity->warn->item(499)->text(), "n499");
  svc.warnings = {"only"};  // the next round's list replaces it
  win->tick();
  ASSERT_EQ(win->activity->warn->count(), 1);
  EXPECT_EQ(win->activity->warn->item(0)->text(), "only");
}

TEST_F(ActivityTabTest, RateLineCountsTheBytesOfEachPeriod) {
  struct Step {
    std::uint64_t moved;  // in the period before the tick
    QString line;
  };
  const Step steps[] = {
      {0, "0 B moved since start"},
      {3072, "3.0 KB moved since start"},                 // exactly 1024 B/s: no rate
      {3075, "1.0 KB/s  ·  6.0 KB moved since start"},    // 1025 B/s
      {4718592, "1.5 MB/s  ·  4.5 MB moved since start"},
      {0, "4.5 MB moved since start"},
  };
  for (const Step& s : steps) {
    svc.bytes += s.moved;
    win->tick();
    EXPECT_EQ(win->sub_lbl->text(), s.line) << s.moved;
  }
}

TEST_F(ActivityTabTest, AFailedReadChangesNothingAndTheNextTickCatchesUp) {
  svc.state().log("p:cloud", "up", "a.txt");
  svc.warnings = {"w"};
  win->tick();
  svc.bytes = 6000;
  svc.warnings = {"w1", "w2"};
  svc.broken = true;
  EXPECT_THROW(win->tick(), DbError);  // the timer's guard logs it
  EXPECT_EQ(win->activity->act->rowCount(), 1);
  EXPECT_EQ(win->activity->warn->count(), 1);
  EXPECT_EQ(win->sub_lbl->text(), "0 B moved since start");
  svc.broken = false;
  svc.bytes = 9075;  // both periods' bytes over one period
  win->tick();
  EXPECT_EQ(win->activity->warn->count(), 2);
  EXPECT_EQ(win->sub_lbl->text(), "3.0 KB/s  ·  8.9 KB moved since start");
}

}  // namespace
}  // namespace qvn::ui
