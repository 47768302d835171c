#pragma once
// The Activity tab: what the service did lately and which names the last
// round skipped, rewritten by tick() (the window calls it every 3 s).
#include <cstdint>

#include <QString>
#include <QWidget>

class QListWidget;
class QTableWidget;

namespace qvn {
struct ActivityRow;
class SyncControl;
}  // namespace qvn

namespace qvn::ui {

// The texts of an Activity row: "When" (local time, "Mar 05 02:07 PM",
// always in English), "What" (the kind's label) and "File" (the path and
// the detail). Bytes that are not UTF-8 show as U+FFFD.
struct ActivityTexts {
  QString when;
  QString what;
  QString file;
};
ActivityTexts activity_texts(const ActivityRow& row);
// The line under the status line after `moved` bytes, `delta` of them in
// the last 3-second period.
QString rate_line(std::uint64_t moved, std::uint64_t delta);

class ActivityTab : public QWidget {
  Q_OBJECT
 public:
  // `svc` is shared and must outlive the tab.
  explicit ActivityTab(SyncControl& svc, QWidget* parent = nullptr);

  QTableWidget* act;  // "When", "What", "File": the newest activity first
  QListWidget* warn;  // the names the last round skipped

  // The newest 200 activity rows and the last round's skipped names (at
  // most 500).
  void tick();

 private:
  SyncControl& svc_;
};

}  // namespace qvn::ui
