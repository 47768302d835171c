// The bridge: reports made on another thread reach the GUI thread in order,
// with the event payload copied intact.
#include <thread>

#include <QCoreApplication>
#include <QMetaType>
#include <QVariant>
#include <QThread>
#include <gtest/gtest.h>

#include "support/ui_kit.h"
#include "ui/bridge.h"

namespace qvn::ui {
namespace {

using test::wait_until;

// The GUI thread is the one running this test, so the lambda's thread check and its unlocked
// vector rely on delivery happening here.
TEST(Bridge, StatusesFromTheSyncThreadArriveInOrderOnTheGuiThread) {
  Bridge bridge;
  QObject window;  // lives on the GUI thread, like the main window
  std::vector<std::pair<QString, QString>> got;
  bool off_thread = false;
  // Passing window as the context object ties the lambda to that object's thread; without it the
  // lambda would run directly in the emitting thread and race with the checks below.
  QObject::connect(&bridge, &Bridge::status, &window, [&](const QString& k, const QString& t) {
    off_thread |= QThread::currentThread() != qApp->thread();
    got.emplace_back(k, t);
  });
  std::thread sync([&] {
    for (int i = 0; i < 1000; ++i) {
      bridge.report_status(i % 2 ? "syncing" : "ok", "step " + std::to_string(i));
    }
  });
  // No events are processed here during the join, so a report that blocked until delivery would
  // hang the test.
  sync.join();  // the thread never waited for the window
  ASSERT_TRUE(wait_until([&] { return got.size() == 1000; }));
  EXPECT_FALSE(off_thread);
  // The index is the step number: entry 7 must be "syncing" with "step 7", so a lost, doubled or
  // swapped report shows up.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(got[i].first, i % 2 ? "syncing" : "ok") << i;
    ASSERT_EQ(got[i].second, QString("step %1").arg(i)) << i;
  }
}

TEST(Bridge, EventPayloadsAreCopiedAcrossThreads) {
  const QMetaType type = QMetaType::fromType<EventPayload>();
  EXPECT_TRUE(type.isValid());
  Bridge bridge;
  // A lookup by name succeeds only for a type registered under exactly this spelling, namespace
  // included.
  EXPECT_EQ(QMetaType::fromName("qvn::EventPayload"), type);
  const QVariant v = QVariant::fromValue(EventPayload(std::string("x")));
  EXPECT_EQ(std::get<std::string>(QVariant(v).value<EventPayload>()), "x");

  QObject window;
  std::vector<std::pair<QString, EventPayload>> got;
  QObject::connect(&bridge, &Bridge::serviceEvent, &window,
                   [&](const QString& kind, const EventPayload& p) { got.emplace_back(kind, p); });
  std::thread sync([&] {
    HeldDeletion held{"pair-1", Json{{"id", "abc"}, {"local", "/home/ann/Docs"}},
                      MassDelete({"a.txt", "b/c.txt"}, {"d.txt"})};
    bridge.report_event("mass_delete", held);
    held.held.here.clear();  // the queued copy must not see this
    bridge.report_event("log", std::string("Upload failed: x.txt"));
    bridge.report_event("signed_out", std::monostate{});
  });
  sync.join();
  // The three events carry three different alternatives of the variant, so a payload attached to
  // the wrong kind makes std::get throw below.
  ASSERT_TRUE(wait_until([&] { return got.size() == 3; }));
  EXPECT_EQ(got[0].first, "mass_delete");
  const auto& h = std::get<HeldDeletion>(got[0].second);
  EXPECT_EQ(h.pair, "pair-1");
  EXPECT_EQ(h.link["local"], "/home/ann/Docs");
  EXPECT_EQ(h.held.here, (std::vector<std::string>{"a.txt", "b/c.txt"}));
  EXPECT_EQ(h.held.there, (std::vector<std::string>{"d.txt"}));
  EXPECT_EQ(std::get<std::string>(got[1].second), "Upload failed: x.txt");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(got[2].second));
}

}  // namespace
}  // namespace qvn::ui
