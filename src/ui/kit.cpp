/*
 * Gives the windows their dark look and runs their slow work off the GUI thread. apply_style puts
 * together the Fusion style, the palette and the sheet, whose picture rules take their folder from
 * assets_dir, so an override has to be set before it. start_job lists a job and hands its work to
 * a pool; the pool thread only emits a signal, which brings the outcome to finish() on the GUI
 * thread, where the handlers run and the job leaves the list. That list has no lock, so jobs are
 * started, finished and counted on the GUI thread. Small helpers for colours, numbers, web
 * addresses and logging stand between the two parts.
 */
#include "ui/kit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRunnable>
#include <QStyle>
#include <QStyleFactory>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <QtGlobal>

#include "qvnsync/product.h"

namespace qvn::ui {

// Holds only rules that need no picture, since the assets folder is known at run time;
// style_sheet() appends the rest. Names after "#" match a widget's objectName, so renaming a
// widget silently loses its rule.
const char* const STYLE =
    "\n"
    "* { font-family: 'Segoe UI', 'Helvetica Neue', Arial; font-size: 13px; color: #e8eef7; }\n"
    "QMainWindow, QDialog, QWidget#page { background: #070d18; }\n"
    "QTabWidget::pane { border: 1px solid #1b2c44; border-radius: 10px; background: #0a1424; "
    "top: -1px; }\n"
    "QTabBar::tab { background: #0c182b; padding: 9px 18px; border: 1px solid #1b2c44; "
    "border-bottom: none;\n"
    "  border-top-left-radius: 8px; border-top-right-radius: 8px; margin-right: 3px; "
    "color: #9db2cc; }\n"
    "QTabBar::tab:selected { background: #13274a; color: #ffffff; }\n"
    "QPushButton { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #773bff, "
    "stop:.55 #386cff, stop:1 #087fd6);\n"
    "  border: 0; border-radius: 8px; padding: 8px 16px; font-weight: 700; color: white; }\n"
    "QPushButton[flat=\"true\"] { background: #0c1b2d; border: 1px solid #2d4a6a; "
    "color: #dfe9f5; }\n"
    "QPushButton:disabled { background: #22324a; color: #6f86a3; }\n"
    "QLineEdit, QSpinBox, QComboBox, QTimeEdit { background: #091522; border: 1px solid "
    "#23394e; border-radius: 7px; padding: 6px 8px; }\n"
    "QLineEdit:focus { border-color: #6d48ff; }\n"
    "QTableWidget, QTreeWidget, QListWidget { background: #091522; border: 1px solid #1b2c44; "
    "border-radius: 8px;\n"
    "  gridline-color: #13243a; selection-background-color: #23407a; }\n"
    "QHeaderView::section { background: #0c182b; color: #8aa8c7; border: 0; padding: 6px; "
    "font-size: 11px; }\n"
    "QGroupBox { border: 1px solid #1b2c44; border-radius: 10px; margin-top: 14px; "
    "padding: 12px; }\n"
    "QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 6px; "
    "color: #8aa8c7; }\n"
    "QLabel#status { font-size: 16px; font-weight: 700; }\n"
    "QLabel#muted { color: #8197b3; }\n"
    "QLabel#code { font: 700 30px 'Consolas','Menlo',monospace; color: #9fc2ff; "
    "letter-spacing: 4px; padding: 10px;\n"
    "  background: #091522; border: 1px solid #23394e; border-radius: 10px; }\n"
    // Check boxes and radio buttons: hollow when off, filled when on.
    "QCheckBox::indicator, QRadioButton::indicator { width: 14px; height: 14px; "
    "border: 1px solid #6f86a3; background: #091522; }\n"
    "QCheckBox::indicator { border-radius: 3px; }\n"
    "QRadioButton::indicator { border-radius: 8px; }\n"
    "QCheckBox::indicator:checked, QRadioButton::indicator:checked { background: #386cff; "
    "border: 1px solid #cfe0ff; }\n"
    "QCheckBox::indicator:disabled, QRadioButton::indicator:disabled { border-color: #2d4a6a; "
    "}\n"
    // The spin boxes' step buttons with light arrows.
    "QSpinBox::up-button, QTimeEdit::up-button, QSpinBox::down-button, QTimeEdit::down-button "
    "{ subcontrol-origin: border; width: 20px; background: #0c1b2d; border-left: 1px solid "
    "#23394e; }\n"
    "QSpinBox::up-button, QTimeEdit::up-button { subcontrol-position: top right; "
    "border-top-right-radius: 7px; }\n"
    "QSpinBox::down-button, QTimeEdit::down-button { subcontrol-position: bottom right; "
    "border-bottom-right-radius: 7px; }\n"
    "QSpinBox::up-button:hover, QTimeEdit::up-button:hover, QSpinBox::down-button:hover, "
    "QTimeEdit::down-button:hover { background: #13274a; }\n";

QPalette dark_palette() {
  QPalette p;
  const auto set = [&p](QPalette::ColorRole role, const char* colour) {
    // All writes the active, inactive and disabled groups at once.
    p.setColor(QPalette::All, role, QColor(QString::fromLatin1(colour)));
  };
  set(QPalette::Window, "#070d18");
  set(QPalette::WindowText, DEFAULT_TEXT_COLOR);
  set(QPalette::Base, "#091522");
  set(QPalette::AlternateBase, "#0c182b");
  set(QPalette::Text, DEFAULT_TEXT_COLOR);
  set(QPalette::PlaceholderText, "#6f86a3");
  set(QPalette::Button, "#0c1b2d");
  set(QPalette::ButtonText, "#dfe9f5");
  set(QPalette::BrightText, "#ffffff");
  set(QPalette::Highlight, "#23407a");
  set(QPalette::HighlightedText, "#ffffff");
  set(QPalette::ToolTipBase, "#0c182b");
  set(QPalette::ToolTipText, DEFAULT_TEXT_COLOR);
  set(QPalette::Link, "#5ab4ff");
  set(QPalette::LinkVisited, "#9fc2ff");
  // The frames, scroll bars and bevels: the sheet's borders and panes.
  set(QPalette::Light, "#2d4a6a");
  set(QPalette::Midlight, "#23394e");
  set(QPalette::Mid, "#1b2c44");
  set(QPalette::Dark, "#0a1424");
  set(QPalette::Shadow, "#02060c");
  // Must come after the calls above: they also fill the disabled group and would overwrite these
  // greyed colours.
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, QColor(0x6f, 0x86, 0xa3));
  }
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(0x22, 0x32, 0x4a));
  return p;
}

QString picture_rules(const QString& dir) {
  const auto url = [&dir](const char* name) {
    // The quotes let the folder's path contain spaces or brackets.
    return QStringLiteral("url(\"") + dir + QLatin1Char('/') + QLatin1String(name) +
           QStringLiteral("\")");
  };
  QString rules;
  const auto rule = [&rules](const char* selector, const QString& body) {
    rules += QLatin1String(selector) + QStringLiteral(" { ") + body + QStringLiteral(" }\n");
  };
  rule("QSpinBox::up-arrow, QTimeEdit::up-arrow",
       "image: " + url("arrow-up.png") + "; width: 10px; height: 6px;");
  rule("QSpinBox::down-arrow, QTimeEdit::down-arrow",
       "image: " + url("arrow-down.png") + "; width: 10px; height: 6px;");
  // "off" is the arrow of a step the box cannot take, such as up at its maximum. Only the picture
  // is replaced; the size still comes from the two rules above.
  rule("QSpinBox::up-arrow:disabled, QTimeEdit::up-arrow:disabled, QSpinBox::up-arrow:off, "
       "QTimeEdit::up-arrow:off",
       "image: " + url("arrow-up-off.png") + ";");
  rule("QSpinBox::down-arrow:disabled, QTimeEdit::down-arrow:disabled, "
       "QSpinBox::down-arrow:off, QTimeEdit::down-arrow:off",
       "image: " + url("arrow-down-off.png") + ";");
  rule("QCheckBox::indicator:checked", "image: " + url("tick.png") + ";");
  return rules;
}

// Needs the application object to exist, because the default assets folder is found through
// applicationDirPath().
QString style_sheet() { return QString::fromUtf8(STYLE) + picture_rules(assets_dir()); }

void apply_style(QApplication& app) {
  // Fusion draws every control from the palette on every system, so the
  // parts the sheet leaves alone (pop-ups, item views, scroll bars, check
  // marks, arrows) follow the dark colours too.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    // The application takes ownership of the style. If Fusion cannot be created, the current style
    // stays and the palette and sheet are applied all the same.
    QApplication::setStyle(fusion);
  }
  QApplication::setPalette(dark_palette());
  app.setStyleSheet(style_sheet());
}

// An unknown key is no error: it gets the default text colour.
QString status_color(const QString& key) {
  for (const auto& c : STATUS_COLORS) {
    if (key == QLatin1String(c.key)) return QString::fromLatin1(c.color);
  }
  return QString::fromLatin1(DEFAULT_TEXT_COLOR);
}

// ------------------------------------------------------------------ pictures

namespace {
QString& assets_override() {
  // Created on first use, so it does not depend on the order in which other statics are set up.
  // Empty means that there is no override.
  static QString dir;
  return dir;
}
}  // namespace

QString assets_dir() {
  if (!assets_override().isEmpty()) return assets_override();
  return QCoreApplication::applicationDirPath() + QStringLiteral("/assets");
}

// Passing an empty text brings the default folder back. Sheets already applied keep the old paths
// until apply_style runs again.
void _set_assets_dir(const QString& dir) { assets_override() = dir; }

QLabel* logo_label(int height) {
  auto* label = new QLabel;
  QPixmap pic(assets_dir() + QStringLiteral("/files-logo.png"));
  // Without a readable picture the label stays empty rather than failing. It has no parent yet, so
  // the caller must place or delete it.
  if (!pic.isNull()) {
    label->setPixmap(pic.scaledToHeight(height, Qt::SmoothTransformation));
  }
  label->setAlignment(Qt::AlignCenter);
  return label;
}

QPushButton* flat(QPushButton* btn) {
  // The sheet's [flat="true"] selector matches this property. Set it before the button is first
  // shown, since a sheet is not evaluated again when a property changes later. The button is
  // returned so that the call can wrap its creation.
  btn->setProperty("flat", QStringLiteral("true"));
  return btn;
}

// ------------------------------------------------------------------ numbers

namespace {
// Fixed-point with `decimals` digits: std::to_chars rounds the exact binary
// value correctly (halves to even) and ignores the locale.
QString fixed(double v, int decimals) {
  // The largest double has 309 digits before the point, so with a sign, the point and the one
  // decimal used here it fits; a longer result gives "?".
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) return QStringLiteral("?");
  return QString::fromLatin1(buf, static_cast<qsizetype>(r.ptr - buf));
}
}  // namespace

bool is_web_address(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

QString human(double n) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  for (const char* unit : units) {
    // 1536 is too large for B, becomes 1.5 after one division and returns "1.5 KB". What is still
    // 1024 or more after TB has been divided five times and falls through to PB. A negative number
    // passes at once and stays in bytes.
    if (n < 1024) {
      // Comparing pointers is enough, as unit is copied from this very array; whole bytes get no
      // decimals.
      const bool bytes = unit == units[0];
      return fixed(n, bytes ? 0 : 1) + QLatin1Char(' ') + QLatin1String(unit);
    }
    n /= 1024;
  }
  return fixed(n, 1) + QStringLiteral(" PB");
}

void _report_escape(const char* where, const char* what) noexcept {
  // An exception leaving a noexcept function would end the program, so a failure while logging is
  // dropped.
  try {
    qWarning("%s: %s", where, what);
  } catch (...) {
  }
}

// ------------------------------------------------------------------ jobs

namespace detail {
namespace {

// The list in jobs() owns each Job, and the signal handlers hold a plain pointer to it, valid
// until finish() takes the job out.
struct Job {
  std::unique_ptr<JobSignals> sig;
  QPointer<QObject> ctx;
  // A QPointer is null both when no context was given and when the context has been destroyed;
  // this flag tells the two apart.
  bool has_ctx = false;
  std::function<void()> on_ok;
  ErrFn on_err;
};

// Started jobs not yet handled. Only the GUI thread touches it.
std::vector<std::unique_ptr<Job>>& jobs() {
  static std::vector<std::unique_ptr<Job>> list;
  return list;
}

void default_failure_box(const QString& text) {
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8(APP_NAME), text, QMessageBox::Ok);
  // Error texts may contain "<" or "&"; as plain text they are shown literally instead of being
  // read as markup.
  box.setTextFormat(Qt::PlainText);
  // exec() runs an event loop of its own, so other jobs can report and leave the list while this
  // box is open.
  box.exec();
}

// The job's report, on the GUI thread: its handler first, then it leaves
// the list (so a job whose failure box is open is still listed).
void finish(Job* job, bool ok, const QString& text) {
  auto& list = jobs();
  auto it = std::find_if(list.begin(), list.end(), [job](auto& j) { return j.get() == job; });
  if (it == list.end()) return;
  // When the context has died, its handlers are skipped, since they may refer to it, but the job
  // is still removed below.
  const bool ctx_alive = !job->has_ctx || !job->ctx.isNull();
  if (ctx_alive) {
    if (ok) {
      if (job->on_ok) guarded("background job handler", job->on_ok);
    } else if (job->on_err) {
      guarded("background job failure handler", [&] { job->on_err(text); });
    } else {
      guarded("background job failure box", [&] { default_failure_box(text); });
    }
  }
  // A handler may have started further jobs: find this one again.
  it = std::find_if(list.begin(), list.end(), [job](auto& j) { return j.get() == job; });
  // Taken out before the erase, so the handlers and what they captured are destroyed at the end of
  // this function, when the list is consistent again.
  std::unique_ptr<Job> gone = std::move(*it);
  list.erase(it);
  // The signals object is the sender of the call we are in: delete it later.
  gone->sig.release()->deleteLater();
}

}  // namespace

// Jobs here may run side by side and end in any order; work that must not overlap belongs in
// service_pool().
QThreadPool* any_pool() { return QThreadPool::globalInstance(); }

QThreadPool* service_pool() {
  // Never deleted: a job may still run while statics go at exit.
  static QThreadPool* const pool = [] {
    auto* p = new QThreadPool;
    // A single thread means that service jobs never run at the same time, so a long one holds up
    // those queued behind it.
    p->setMaxThreadCount(1);
    return p;
  }();
  return pool;
}

void start_job(QThreadPool* pool, QObject* ctx, std::function<void()> work,
               std::function<void()> on_ok, ErrFn on_err) {
  // Beyond guarding the unlocked list, this makes the signals object belong to the GUI thread,
  // which the delivery below relies on. The check is normally absent from release builds, so
  // callers must keep to the rule themselves.
  Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
  auto job = std::make_unique<Job>();
  job->sig = std::make_unique<JobSignals>();
  job->ctx = ctx;
  job->has_ctx = ctx != nullptr;
  job->on_ok = std::move(on_ok);
  job->on_err = std::move(on_err);
  Job* j = job.get();
  JobSignals* sig = job->sig.get();
  // sig is also the receiver, and it lives on the GUI thread: a signal emitted on a pool thread is
  // therefore queued, and finish() runs once the GUI event loop gets to it. Without a running
  // event loop no job is ever finished.
  QObject::connect(sig, &JobSignals::done, sig, [j] { finish(j, true, {}); });
  QObject::connect(sig, &JobSignals::fail, sig,
                   [j](const QString& text) { finish(j, false, text); });
  // Listed before it starts, so that it has an owner and is counted from the beginning. j and sig
  // stay valid because the move hands over the pointer, not the object.
  jobs().push_back(std::move(job));

  // The pool deletes the runnable after run(). The signals object outlives
  // run(): it goes only after its report has been handled.
  pool->start(QRunnable::create([sig, work = std::move(work)]() mutable {
    bool ok = false;
    QString text;
    // An exception must not escape into the pool's thread; its message becomes the text of the
    // failure report instead.
    try {
      work();
      ok = true;
    } catch (const std::exception& e) {
      text = QString::fromUtf8(e.what());
    } catch (...) {
      text = QStringLiteral("Unexpected failure.");
    }
    // Whatever the work holds goes now, on this thread, before the report.
    try {
      work = nullptr;
    } catch (...) {
    }
    if (ok) {
      emit sig->done();
    } else {
      emit sig->fail(text);
    }
  }));
}

}  // namespace detail

// Still counts a job whose handler is running, because finish() removes it only afterwards. Call
// it on the GUI thread.
std::size_t jobs_pending() { return detail::jobs().size(); }

}  // namespace qvn::ui
