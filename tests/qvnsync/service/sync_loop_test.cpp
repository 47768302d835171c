// The sync loop in virtual time: the loop runs on the test's thread and the
// clock's script puts kicks, wakes and the stop at exact moments. With no
// client every round is one "Not signed in" status and a wait of 300 s, so
// the statuses' times are the rounds' start times.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "service_harness.h"
#include "support/fake_clock.h"

namespace qvn::test {
namespace {

using Times = std::vector<double>;

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() { make(); }
  void make(std::function<void()> on_status = {}) {
    h.svc.reset();
    SyncServiceOptions o;
    o.data_dir = h.tmp / "data";
    o.clock = &clock;
    o.make_watcher = nullptr;
    o.up = &h.up;
    o.down = &h.down;
    h.svc = std::make_unique<SyncService>(
        h.cfg,
        [this, on_status](const std::string& k, const std::string& t) {
          times.push_back(clock.steady() - t0);
          h.rec.status(k, t);
          if (on_status) on_status();
        },
        [this](const std::string& k, const EventPayload& p) { h.rec.event(k, p); }, o);
  }
  // Runs `fn` at `t` seconds after the loop began.
  void at(double t, std::function<void()> fn) { clock.at(t0 + t, std::move(fn)); }
  // Runs the loop until the stop; returns when (in seconds) it ended.
  double run() {
    h.svc->_loop();
    return clock.steady() - t0;
  }

  FakeClock clock;
  ServiceHarness h{clock};
  const double t0 = clock.steady();
  Times times;
};

TEST_F(LoopTest, AKickStartsTheNextRoundAtTheFirstHalfSecondStepFourSecondsLater) {
  at(10.25, [&] { h.svc->_kick(); });
  at(400, [&] { h.svc->stop(); });
  EXPECT_EQ(run(), 400);  // the stop ends the 300 s wait at once
  EXPECT_EQ(times, (Times{0, 14.25, 314.25}));
}

TEST_F(LoopTest, AKickDuringARoundMovesTheNextOneBehindTheDeadline) {
  // The round itself kicks (a change it made), as the watcher would.
  bool kicked = false;
  make([&] {
    if (!kicked) h.svc->_kick();
    kicked = true;
  });
  at(100, [&] { h.svc->stop(); });
  EXPECT_EQ(run(), 100);
  EXPECT_EQ(times, (Times{0, 4}));
}

TEST_F(LoopTest, AStreamOfKicksHoldsRoundsBackForThirtySecondsAtMost) {
  for (int s = 10; s <= 100; ++s) at(s, [&] { h.svc->_kick(); });
  at(150, [&] { h.svc->stop(); });
  EXPECT_EQ(run(), 150);
  // Woken at 10, cut at 40; the later kicks set the wake flag again, so
  // each debounce follows the last at once; after the last kick (100) the
  // deadline is 104.
  EXPECT_EQ(times, (Times{0, 40, 70, 100, 104}));
}

TEST_F(LoopTest, StopDuringTheDebounceActsAtOnce) {
  at(10, [&] { h.svc->_kick(); });
  at(11.25, [&] { h.svc->stop(); });
  EXPECT_EQ(run(), 11.25);
  EXPECT_EQ(times, (Times{0}));
}

TEST_F(LoopTest, SyncNowAndSettingsEndTheWaitWithoutADebounce) {
  at(20, [&] { h.svc->sync_now(); });
  at(50, [&] { h.svc->set_paused(false); });
  at(80, [&] { h.svc->apply_settings(); });
  at(90, [&] { h.svc->stop(); });
  EXPECT_EQ(run(), 90);
  EXPECT_EQ(times, (Times{0, 20, 50, 80}));
}

// A round that fails (here the window's own callback) is reported once as
// "error" and "log", and the loop goes on after 60 s; a report that fails
// too is swallowed.
TEST_F(LoopTest, AnUnexpectedFailureIsReportedAndRetriedAfterAMinute) {
  int calls = 0;
  make([&] {
    if (++calls == 1) throw std::runtime_error("the window is gone");
    if (calls == 2) throw std::logic_error("and so is its report");
  });
  at(130, [&] { h.svc->stop(); });
  EXPECT_EQ(run(), 130);
  EXPECT_EQ(times, (Times{0, 0, 60}));
  EXPECT_EQ(h.rec.statuses()[1],
            (std::pair<std::string, std::string>{"error",
                                                 "Something went wrong; trying again shortly."}));
  ASSERT_EQ(h.rec.events(), (std::vector<std::string>{"log"}));
  const std::string log = std::get<std::string>(h.rec.payloads()[0]);
  EXPECT_NE(log.find('\n'), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("std::runtime_error: the window is gone")) << log;
}

TEST_F(LoopTest, StopBeforeStartOrTwiceReturnsAtOnce) {
  h.svc->stop();
  h.svc->stop();
  EXPECT_TRUE(h.svc->wait_stopped(0));
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(times.empty());
}

}  // namespace
}  // namespace qvn::test
