// The Activity tab: what the service did lately and which names the last
// round skipped; rate_line is the window's line under the status.
//
// tick rewrites everything every 3 seconds, also while the window is
// hidden: at most 200 rows of three cells and 500 names, with the row count
// set once and the items replaced in place. Texts from the log and the
// warnings are plain text in table and list items.
#include "ui/activity_tab.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <ctime>
#include <string>

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QStringList>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "qvnsync/service/sync_control.h"
#include "qvnsync/storage/state.h"
#include "ui/kit.h"
#include "ui/texts.h"

namespace qvn::ui {

namespace {

constexpr int SHOWN_ROWS = 200;
constexpr int SHOWN_WARNINGS = 500;
constexpr double PERIOD_S = 3.0;  // the timer's nominal period

QString kind_label(const std::string& kind) {
  if (kind == "up") return "Uploaded";
  if (kind == "down") return "Downloaded";
  if (kind == "deleted_here") return "Removed here";
  if (kind == "deleted_there") return "Removed there";
  if (kind == "conflict") return "Kept both";
  if (kind == "error") return "Problem";
  return shown(kind);
}

// "%b %d %I:%M %p" in local time, with English month names and AM/PM
// whatever the process's locale.
QString when_text(std::int64_t ts) {
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) return {};
#else
  if (!localtime_r(&t, &tm)) return {};
#endif
  const int h12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02d %02d:%02d %s", MONTHS[tm.tm_mon % 12], tm.tm_mday,
                h12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return QString::fromLatin1(buf);
}

}  // namespace

ActivityTexts activity_texts(const ActivityRow& row) {
  const QString file = shown(row.path.value_or("")) + "  " + shown(row.detail.value_or(""));
  return {when_text(row.ts), kind_label(row.kind), file.trimmed()};
}

QString rate_line(std::uint64_t moved, std::uint64_t delta) {
  const double rate = static_cast<double>(delta) / PERIOD_S;
  const QString total = human(static_cast<double>(moved)) + " moved since start";
  return rate > 1024 ? human(rate) + "/s  ·  " + total : total;
}

ActivityTab::ActivityTab(SyncControl& svc, QWidget* parent) : QWidget(parent), svc_(svc) {
  auto* lay = new QVBoxLayout(this);
  act = new QTableWidget(0, 3);
  act->setHorizontalHeaderLabels({"When", "What", "File"});
  act->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  // "When" and "What" stay user-resizable, but start wide enough for their
  // longest texts: the default width cut the time and "Removed there" short.
  act->ensurePolished();  // the style sheet's font
  const QFontMetrics fm = act->fontMetrics();
  const auto widest = [&](std::initializer_list<const char*> texts) {
    int w = 0;
    for (const char* t : texts) w = std::max(w, fm.horizontalAdvance(QString::fromUtf8(t)));
    return w + 24;  // the cell's margins
  };
  act->setColumnWidth(0, widest({"May 30 12:59 PM", "Dec 30 12:59 AM", "Mmm 00 00:00 MM"}));
  act->setColumnWidth(1, widest({"Removed there", "Removed here", "Downloaded", "Uploaded"}));
  act->verticalHeader()->setVisible(false);
  act->setTextElideMode(Qt::ElideMiddle);  // a long path keeps its file name
  act->setWordWrap(false);  // a wrapped cell would cut its last line at the end
  act->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lay->addWidget(act, 3);
  warn = new QListWidget;
  lay->addWidget(new QLabel("Skipped (names that can't be used on every system, etc.)"));
  lay->addWidget(warn, 1);
}

void ActivityTab::tick() {
  // A failed read ends the tick here: everything keeps what it showed and
  // the next tick tries again.
  const std::vector<ActivityRow> rows = svc_.state().recent(SHOWN_ROWS);
  act->setRowCount(static_cast<int>(rows.size()));
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const ActivityTexts t = activity_texts(rows[static_cast<std::size_t>(i)]);
    act->setItem(i, 0, new QTableWidgetItem(t.when));
    act->setItem(i, 1, new QTableWidgetItem(t.what));
    auto* file = new QTableWidgetItem(t.file);
    file->setToolTip(t.file);  // the whole path and detail
    act->setItem(i, 2, file);
  }

  const std::vector<std::string> warnings = svc_.last_warnings();
  QStringList names;
  for (std::size_t i = 0; i < warnings.size() && i < SHOWN_WARNINGS; ++i) {
    names << shown(warnings[i]);
  }
  warn->clear();
  warn->addItems(names);
}

}  // namespace qvn::ui
