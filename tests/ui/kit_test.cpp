// The window kit: number texts, the style sheet and what it does to widgets,
// the logo, and background jobs.
#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <latch>
#include <locale>
#include <stdexcept>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QListView>
#include <QPalette>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOption>
#include <QTime>
#include <QTimeEdit>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QThread>
#include <gtest/gtest.h>

#include "qvnsync/core/errors.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/kit.h"

namespace qvn::ui {
namespace {

using test::ModalDriver;
using test::wait_until;

// ------------------------------------------------------------------ human

struct HumanCase {
  double n;
  const char* text;
};
const HumanCase kHuman[] = {
    {0, "0 B"},
    {1023, "1023 B"},
    {1024, "1.0 KB"},
    {1536, "1.5 KB"},
    {1075, "1.0 KB"},  // 1.0498...
    {1076, "1.1 KB"},  // 1.0507...
    {1048575, "1024.0 KB"},  // the unit is chosen before rounding
    {1048576, "1.0 MB"},
    {1099511627776.0, "1.0 TB"},
    {1125899906842623.0, "1024.0 TB"},
    {1125899906842624.0, "1.0 PB"},
    {std::pow(1024.0, 6), "1024.0 PB"},  // nothing beyond PB
    {-1, "-1 B"},
    {-5000, "-5000 B"},  // every negative stays in bytes
    {1023.4, "1023 B"},
    {1023.5, "1024 B"},  // exact halves go to the even neighbour
    {2.5, "2 B"},
    {0.5, "0 B"},
    {1024 * 1.25, "1.2 KB"},
    {1024 * 1.75, "1.8 KB"},
};

void expect_human_table() {
  for (const auto& c : kHuman) {
    EXPECT_EQ(human(c.n).toStdString(), c.text) << "n = " << c.n;
  }
}

TEST(Human, UnitsAndRoundingHalvesToEven) { expect_human_table(); }

// A locale whose decimal point is a comma, for every layer a formatter
// could read it from: the C library, the C++ global locale and QLocale.
struct CommaNumeric : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(Human, DecimalPointIsADotInACommaLocale) {
  const char* c_locale = std::setlocale(LC_ALL, "de_DE.UTF-8");
  ASSERT_NE(c_locale, nullptr) << "de_DE.UTF-8 is missing: run scripts/install-deps";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5");  // the locale is really in force
  const std::locale old_cpp = std::locale::global(std::locale(std::locale::classic(), new CommaNumeric));
  const QLocale old_q;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

  expect_human_table();
  EXPECT_EQ(human(1234567890123.0), "1.1 TB");

  QLocale::setDefault(old_q);
  std::locale::global(old_cpp);
  std::setlocale(LC_ALL, "C");
}

// ------------------------------------------------------------------ style

TEST(Style, SheetHasItsRulesInOrder) {
  const std::string s = STYLE;
  ASSERT_EQ(s.front(), '\n');
  std::vector<std::string> selectors;
  std::size_t pos = 1;
  while (pos < s.size()) {
    const auto open = s.find(" { ", pos);
    const auto close = s.find("}\n", pos);
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    selectors.push_back(s.substr(pos, open - pos));
    pos = close + 2;
  }
  // The disabled rule after the flat one: both weigh the same, so the later
  // one wins, and a disabled secondary button must look disabled.
  const std::vector<std::string> expected{
      "*", "QMainWindow, QDialog, QWidget#page", "QTabWidget::pane", "QTabBar::tab",
      "QTabBar::tab:selected", "QPushButton", "QPushButton[flat=\"true\"]",
      "QPushButton:disabled", "QLineEdit, QSpinBox, QComboBox, QTimeEdit", "QLineEdit:focus",
      "QTableWidget, QTreeWidget, QListWidget", "QHeaderView::section", "QGroupBox",
      "QGroupBox::title", "QLabel#status", "QLabel#muted", "QLabel#code",
      "QCheckBox::indicator, QRadioButton::indicator", "QCheckBox::indicator",
      "QRadioButton::indicator", "QCheckBox::indicator:checked, QRadioButton::indicator:checked",
      "QCheckBox::indicator:disabled, QRadioButton::indicator:disabled",
      "QSpinBox::up-button, QTimeEdit::up-button, QSpinBox::down-button, QTimeEdit::down-button",
      "QSpinBox::up-button, QTimeEdit::up-button", "QSpinBox::down-button, QTimeEdit::down-button",
      "QSpinBox::up-button:hover, QTimeEdit::up-button:hover, QSpinBox::down-button:hover, "
      "QTimeEdit::down-button:hover"};
  EXPECT_EQ(selectors, expected);
  // The four rules of the first seventeen written on two lines, and where
  // they break.
  for (const char* brk : {"border-bottom: none;\n  border-top-left", "#087fd6);\n  border: 0;",
                          "border-radius: 8px;\n  gridline-color", "padding: 10px;\n  background"}) {
    EXPECT_NE(s.find(brk), std::string::npos) << brk;
  }
  // The pictures the sheet names lie beside the program.
  const QString rules = picture_rules(assets_dir());
  for (const char* name : {"arrow-up.png", "arrow-down.png", "arrow-up-off.png",
                           "arrow-down-off.png", "tick.png"}) {
    EXPECT_TRUE(rules.contains(assets_dir() + "/" + name)) << name;
    EXPECT_FALSE(QPixmap(assets_dir() + "/" + name).isNull()) << name;
  }
}

TEST(Style, StatusColoursWithTheDefaultForUnknownKeys) {
  const std::pair<const char*, const char*> table[] = {
      {"ok", "#34d399"},        {"syncing", "#5ab4ff"}, {"paused", "#fbbf24"},
      {"offline", "#fbbf24"},   {"attention", "#f87171"}, {"error", "#f87171"},
      {"signin", "#f87171"},    {"idle", "#9db2cc"},    {"", "#e8eef7"},
      {"OK", "#e8eef7"},        {"unknown", "#e8eef7"},
  };
  for (const auto& [key, colour] : table) {
    EXPECT_EQ(status_color(key).toStdString(), colour) << key;
  }
}

// The look applied to the application, as start-up does; put back after.
class Styled : public ::testing::Test {
 protected:
  void SetUp() override {
    style_ = QApplication::style()->name();
    palette_ = QApplication::palette();
    apply_style(*qApp);
  }
  void TearDown() override {
    qApp->setStyleSheet({});
    QApplication::setPalette(palette_);
    QApplication::setStyle(style_);
  }

  // How far apart two colours are: the largest difference of a channel.
  static int distance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
  }
  // The largest distance of a pixel in `r` of `img` from `ground`.
  static int contrast(const QImage& img, const QRect& r, const QColor& ground) {
    int most = 0;
    for (int y = r.top(); y <= r.bottom(); ++y) {
      for (int x = r.left(); x <= r.right(); ++x) {
        most = std::max(most, distance(img.pixelColor(x, y), ground));
      }
    }
    return most;
  }

 private:
  QString style_;
  QPalette palette_;
};

TEST_F(Styled, LabelColoursFollowTheirObjectNames) {
  QLabel muted("note");
  muted.setObjectName("muted");
  QLabel plain("text");
  muted.ensurePolished();
  plain.ensurePolished();
  EXPECT_EQ(muted.palette().color(QPalette::WindowText).name(), "#8197b3");
  EXPECT_EQ(plain.palette().color(QPalette::WindowText).name(), "#e8eef7");
}

TEST_F(Styled, DisabledButtonsLookDisabledFlatOrNot) {
  auto look = [](bool is_flat, bool enabled) {
    QPushButton b("Button");
    if (is_flat) {
      EXPECT_EQ(flat(&b), &b);
    }
    b.setEnabled(enabled);
    b.resize(160, 40);
    const QImage img = b.grab().toImage();
    return img.pixelColor(5, img.height() / 2).name();
  };
  EXPECT_EQ(look(true, true), "#0c1b2d");
  EXPECT_EQ(look(true, false), "#22324a");
  EXPECT_EQ(look(false, false), "#22324a");
}

// A checked box or radio button must not look like an unchecked one: the
// middle of the mark differs clearly, and both stand out from the page.
TEST_F(Styled, CheckedAndUncheckedMarksLookDifferent) {
  const QColor page("#070d18");
  auto mark = [](QAbstractButton& b, bool on) {
    b.setChecked(on);
    b.resize(120, 30);
    b.ensurePolished();
    QStyleOptionButton opt;
    opt.initFrom(&b);
    const bool radio = qobject_cast<QRadioButton*>(&b) != nullptr;
    const QRect r = b.style()->subElementRect(
        radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &opt, &b);
    const QImage img = b.grab().toImage();
    return std::make_pair(img, r);
  };
  QCheckBox box("Mon");
  QRadioButton radio("This folder");
  for (QAbstractButton* b : {static_cast<QAbstractButton*>(&box),
                             static_cast<QAbstractButton*>(&radio)}) {
    const auto [off, r] = mark(*b, false);
    const auto [on, r2] = mark(*b, true);
    ASSERT_EQ(r, r2);
    const QColor off_mid = off.pixelColor(r.center());
    const QColor on_mid = on.pixelColor(r.center());
    EXPECT_GE(distance(off_mid, on_mid), 80) << b->text().toStdString();
    EXPECT_GE(contrast(off, r, page), 80) << b->text().toStdString();  // its outline shows
  }
}

// Both step arrows of a spin box and a time edit show against their
// buttons (a value in the middle of the range enables both).
TEST_F(Styled, SpinBoxArrowsAreVisible) {
  QSpinBox spin;
  spin.setRange(0, 100);
  spin.setValue(50);
  QTimeEdit time;
  time.setTime(QTime(12, 0));
  for (QAbstractSpinBox* w : {static_cast<QAbstractSpinBox*>(&spin),
                              static_cast<QAbstractSpinBox*>(&time)}) {
    w->resize(200, 34);
    w->ensurePolished();
    const QImage img = w->grab().toImage();
    QStyleOptionSpinBox opt;
    opt.initFrom(w);
    opt.subControls = QStyle::SC_All;
    opt.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
    for (auto sc : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
      const QRect r = w->style()->subControlRect(QStyle::CC_SpinBox, &opt, sc, w) &
                      img.rect().adjusted(0, 0, -1, -1);
      ASSERT_FALSE(r.isEmpty());
      EXPECT_GE(contrast(img, r.adjusted(2, 1, -2, -1), img.pixelColor(r.topRight() +
                                                                      QPoint(-2, 1))),
                120)
          << w->metaObject()->className() << " " << sc;
    }
  }
}

// What the sheet does not reach takes the dark palette: a combo box's
// pop-up list, the file pickers' views and the scroll bars are dark with
// light text, never the platform's light grey.
TEST_F(Styled, PopUpsItemViewsAndScrollBarsAreDark) {
  QComboBox where;
  where.addItems({"Quilvane Files (cloud)", "A NAS share", "Both…"});
  QAbstractItemView* list = where.view();
  QListView picker;  // as in a file dialog
  QScrollBar bar(Qt::Vertical);
  for (QWidget* w : {static_cast<QWidget*>(list), static_cast<QWidget*>(&picker),
                     static_cast<QWidget*>(&bar)}) {
    w->resize(160, 120);
    w->ensurePolished();
    const QImage img = w->grab().toImage();
    EXPECT_LT(img.pixelColor(img.width() / 2, img.height() - 4).lightness(), 70)
        << w->metaObject()->className();
  }
  EXPECT_GT(list->palette().color(QPalette::Text).lightness(), 180);
  EXPECT_LT(list->palette().color(QPalette::Base).lightness(), 40);
}

// ------------------------------------------------------------------ logo

TEST(Logo, ScaledToTheHeightOrEmptyWhenMissing) {
  test::TempDir dir;
  QImage pic(300, 100, QImage::Format_ARGB32);
  pic.fill(Qt::red);
  ASSERT_TRUE(pic.save(QString::fromStdString((dir / "files-logo.png").string())));
  _set_assets_dir(QString::fromStdString(dir.path().string()));
  std::unique_ptr<QLabel> label(logo_label(150));
  EXPECT_EQ(label->pixmap().size(), QSize(450, 150));
  EXPECT_EQ(label->alignment(), Qt::AlignCenter);
  EXPECT_EQ(label->parent(), nullptr);

  std::filesystem::remove(dir / "files-logo.png");  // read anew on every call
  std::unique_ptr<QLabel> empty(logo_label());
  EXPECT_TRUE(empty->pixmap().isNull());
  EXPECT_TRUE(empty->text().isEmpty());
  EXPECT_EQ(empty->alignment(), Qt::AlignCenter);
  _set_assets_dir({});
}

TEST(Logo, ShippedPicturesAreBesideTheProgram) {
  std::unique_ptr<QLabel> label(logo_label(92));
  ASSERT_FALSE(label->pixmap().isNull());
  EXPECT_EQ(label->pixmap().height(), 92);
  EXPECT_FALSE(QPixmap(assets_dir() + "/files-icon.png").isNull());
}

// ------------------------------------------------------------------ jobs

class Jobs : public test::UiTest {};

TEST_F(Jobs, ResultReachesOkOnTheGuiThreadAndTheJobLeaves) {
  QObject ctx;
  std::optional<std::string> got;
  QThread* ran_on = nullptr;
  QThread* handled_on = nullptr;
  bg(
      &ctx,
      [&] {
        ran_on = QThread::currentThread();
        return std::string("result");
      },
      [&](std::string r) {
        handled_on = QThread::currentThread();
        EXPECT_EQ(jobs_pending(), 1u);  // listed until its handler is done
        got = r;
      });
  EXPECT_EQ(jobs_pending(), 1u);
  ASSERT_TRUE(wait_until([&] { return jobs_pending() == 0; }));
  EXPECT_EQ(got, "result");
  EXPECT_NE(ran_on, qApp->thread());
  EXPECT_EQ(handled_on, qApp->thread());
}

TEST_F(Jobs, WithoutOkTheResultIsDroppedAndNothingIsShown) {
  ModalDriver modal;
  std::atomic<bool> ran{false};
  bg(nullptr, [&] { ran = true; return 5; });
  bg(nullptr, [&] {});
  ASSERT_TRUE(wait_until([&] { return jobs_pending() == 0; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(modal.seen().empty());
}

TEST_F(Jobs, FailureTextIsTheMessageAloneAndErrSuppressesTheBox) {
  ModalDriver modal;
  std::vector<QString> texts;
  auto err = [&](const QString& t) { texts.push_back(t); };
  bg(nullptr, []() -> int { throw ApiError(507, "quota", "Your storage is full."); }, nullptr, err);
  ASSERT_TRUE(wait_until([&] { return jobs_pending() == 0; }));
  bg(nullptr, [] { throw std::runtime_error("disk on fire"); }, nullptr, err);
  ASSERT_TRUE(wait_until([&] { return jobs_pending() == 0; }));
  bg(nullptr, [] { throw 42; }, nullptr, err);  // not even an exception class
  ASSERT_TRUE(wait_until([&] { return jobs_pending() == 0; }));
  EXPECT_EQ(texts, (std::vector<QString>{"Your storage is full.", "disk on fire",
                                         "Unexpected failure."}));
  EXPECT_TRUE(modal.seen().empty());
}

TEST_F(Jobs, DefaultFailureBoxIsPlainTextAndKeepsTheJobUntilClosed) {
  ModalDriver modal;
  std::size_t pending_while_open = 0;
  modal.then([&](QWidget* w) {
    pending_while_open = jobs_pending();
    static_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click();
  });
  bg(nullptr, [] { throw std::runtime_error("<b>server</b> said no"); });
  ASSERT_TRUE(modal.wait_seen(1));
  ASSERT_TRUE(wait_until([&] { return jobs_pending() == 0; }));
  EXPECT_EQ(pending_while_open, 1u);
  const auto& box = modal.seen()[0];
  EXPECT_EQ(box.class_name, "QMessageBox");
  EXPECT_EQ(box.title, "Quilvane Veltry");
  EXPECT_EQ(box.text, "<b>server</b> said no");
  EXPECT_EQ(box.text_format, Qt::PlainText);
  EXPECT_FALSE(box.has_parent);
}

TEST_F(Jobs, HandlersOfADestroyedContextNeverRun) {
  ModalDriver modal;
  std::latch go(1);
  int handled = 0;
  auto ctx = std::make_unique<QObject>();
  bg(ctx.get(), [&] { go.wait(); return 1; }, [&](int) { ++handled; });
  bg(ctx.get(), [&] { go.wait(); throw std::runtime_error("x"); });  // no box either
  ctx.reset();
  go.count_down();
  ASSERT_TRUE(wait_until([&] { return jobs_pending() == 0; }));
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(modal.seen().empty());
}

TEST_F(Jobs, ReportsComeInTheOrderTheJobsFinish) {
  std::latch second_done(1);
  std::vector<int> order;
  bg(nullptr, [&] { second_done.wait(); return 1; }, [&](int v) { order.push_back(v); });
  bg(nullptr, [&] { return 2; }, [&](int v) {
    order.push_back(v);
    second_done.count_down();
  });
  ASSERT_TRUE(wait_until([&] { return jobs_pending() == 0; }));
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST_F(Jobs, AThrowingHandlerEndsThereAndTheJobStillLeaves) {
  int after = 0;
  bg(nullptr, [] { return 1; }, [](int) { throw std::runtime_error("handler broke"); });
  bg(nullptr, [] { throw std::runtime_error("x"); }, nullptr,
     [](const QString&) { throw std::logic_error("err handler broke"); });
  bg(nullptr, [] { return 1; }, [&](int) { ++after; });
  ASSERT_TRUE(wait_until([&] { return jobs_pending() == 0; }));
  EXPECT_EQ(after, 1);  // the event loop went on
}

// Service jobs change the service and the settings: each sees the one
// before it done, and none runs on the GUI thread.
TEST_F(Jobs, ServiceJobsRunOneAtATimeInOrderOffTheGuiThread) {
  constexpr int N = 20;
  std::mutex m;
  std::vector<int> ran;
  std::vector<int> handled;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> on_gui{0};
  for (int i = 0; i < N; ++i) {
    bg_service(
        nullptr,
        [&, i] {
          const int now = ++running;
          most = std::max(most.load(), now);
          if (QThread::currentThread() == qApp->thread()) ++on_gui;
          QThread::msleep(i % 3);  // a slower job must still not be overtaken
          {
            std::lock_guard g(m);
            ran.push_back(i);
          }
          --running;
        },
        [&, i] { handled.push_back(i); });
  }
  ASSERT_TRUE(wait_until([&] { return jobs_pending() == 0; }));
  std::vector<int> want(N);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(ran, want);
  EXPECT_EQ(handled, want);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(on_gui, 0);
}

}  // namespace
}  // namespace qvn::ui
