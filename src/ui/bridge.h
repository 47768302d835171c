#pragma once
// The bridge carries the sync service's reports from the sync thread to the
// windows. Start-up makes one, on the GUI thread and without a parent, before
// the service, and hands the service report_status and report_event as its
// callbacks; the main window connects to the two signals.
//
// Threads: the report functions may be called from any thread and never
// wait for the window. Receivers that live on the GUI thread get each
// report as a queued call there, in the order the reports were made; the
// arguments are copied into the queue.
#include <string>

#include <QMetaType>
#include <QObject>
#include <QString>

#include "qvnsync/service/events.h"

Q_DECLARE_METATYPE(qvn::EventPayload)

namespace qvn::ui {

class Bridge : public QObject {
  Q_OBJECT
 public:
  explicit Bridge(QObject* parent = nullptr);

  // The service's on_status(key, text) and on_event(kind, payload).
  void report_status(const std::string& key, const std::string& text);
  void report_event(const std::string& kind, const EventPayload& payload);

 signals:
  // A status key ("ok", "syncing", ...) and the text to show.
  void status(const QString& key, const QString& text);
  // An event kind ("mass_delete", "signed_out", "changes", "log") and its
  // payload (std::monostate for kinds without one). Not named `event`, which
  // would hide QObject::event.
  void serviceEvent(const QString& kind, const qvn::EventPayload& payload);
};

}  // namespace qvn::ui
