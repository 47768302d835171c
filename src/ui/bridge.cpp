/*
 * Turns the service's std::string reports into QString signals; the constructor registers
 * EventPayload as a metatype so that a queued connection can carry it between threads.
 */
#include "ui/bridge.h"

namespace qvn::ui {

Bridge::Bridge(QObject* parent) : QObject(parent) {
  qRegisterMetaType<qvn::EventPayload>("qvn::EventPayload");
}

void Bridge::report_status(const std::string& key, const std::string& text) {
  emit status(QString::fromStdString(key), QString::fromStdString(text));
}

void Bridge::report_event(const std::string& kind, const EventPayload& payload) {
  emit serviceEvent(QString::fromStdString(kind), payload);
}

}  // namespace qvn::ui
