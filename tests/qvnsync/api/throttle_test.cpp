/*
 * Checks the bandwidth limiter: a bucket that fills with bytes at a set rate and makes take wait,
 * in sleeps of at most a quarter second, until enough have gathered. Set in KiB per second, the
 * rate also caps the bucket at one second's worth. The virtual clock records the waits and moves
 * on by them, so the tests check exact times without spending them.
 */
#include "qvnsync/api/throttle.h"

#include "qvnsync/api/limit.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_clock.h"

namespace qvn {
namespace {

using test::FakeClock;

TEST(Bucket, RateFromKiBPerSecond) {
  FakeClock clock;
  Bucket b(clock);
  struct Case {
    double kb;
    // Fractions are cut off before the multiplication: 2.9 becomes 2, then 2048. Negative values
    // mean no limit, and huge ones stop at MAX_KBPS.
    std::int64_t rate;
  } cases[] = {{0, 0}, {-5, 0}, {2.9, 2048}, {-0.5, 0}, {100, 102400}, {1e300, MAX_KBPS * 1024}};
  for (const auto& c : cases) {
    b.set_kbps(c.kb);
    EXPECT_EQ(b.rate(), c.rate) << c.kb;
  }
  b.set_kbps(100);
  // NaN is refused before anything changes, so the earlier rate still holds.
  EXPECT_THROW(b.set_kbps(std::nan("")), std::invalid_argument);
  EXPECT_EQ(b.rate(), 102400);
}

TEST(Bucket, NoLimitOrNothingToTakeReturnsAtOnce) {
  FakeClock clock;
  Bucket b(clock);
  b.take(1 << 30);
  b.set_kbps(1);
  b.take(0);
  b.take(-10);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(Bucket, WaitsForMissingTokensInQuarterSeconds) {
  FakeClock clock;
  Bucket b(clock);
  b.set_kbps(100);  // 102400 bytes per second, starting empty
  double t0 = clock.steady();
  b.take(51200);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.25, 0.25}));
  EXPECT_DOUBLE_EQ(clock.steady() - t0, 0.5);
  clock.clear_sleeps();
  b.take(51200);  // the bucket is empty again
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.25, 0.25}));

  // A piece larger than one second's worth is charged one second's worth.
  clock.clear_sleeps();
  b.take(262144);
  EXPECT_EQ(clock.sleeps().size(), 4u);
  clock.clear_sleeps();
  b.take(262144);
  EXPECT_EQ(clock.sleeps().size(), 4u);
}

TEST(Bucket, LongPauseHoldsAtMostOneSecond) {
  FakeClock clock;
  Bucket b(clock);
  b.set_kbps(100);
  clock.advance(100);
  b.take(102400);  // exactly the capacity: equality passes
  EXPECT_TRUE(clock.sleeps().empty());
  b.take(1024);
  EXPECT_FALSE(clock.sleeps().empty());
}

TEST(Bucket, StopIsAskedOnlyWhenTokensFallShort) {
  FakeClock clock;
  Bucket b(clock);
  b.set_kbps(100);
  clock.advance(1);
  int asked = 0;
  b.take(1000, [&] { ++asked; return true; });
  EXPECT_EQ(asked, 0);
  b.take(200000, [&] { ++asked; return true; });  // short: one pass, no sleep
  // A stop that answers true ends take at once, without the missing bytes.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(Bucket, SetKbpsZeroReleasesAWaitingThread) {
  FakeClock clock(FakeClock::Mode::Manual);
  Bucket b(clock);
  b.set_kbps(1);
  std::atomic<bool> done{false};
  std::thread t([&] {
    b.take(1 << 20);
    done = true;
  });
  // Waits until the thread is really asleep, so the limit is lifted during its wait and not before
  // it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  b.set_kbps(0);
  clock.advance(0.25);  // its current sleep ends; the next pass sees no limit
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(TakeAll, ChargesEveryByteOfAPieceLargerThanOneSecond) {
  FakeClock clock;
  Bucket b(clock);
  b.set_kbps(100);
  double t0 = clock.steady();
  take_all(b, 1048576, {});  // 1 MiB at 100 KiB/s: 10.24 s, not 1 s
  // 1048576 bytes at 102400 per second take 10.24 seconds. The tolerance allows for one
  // quarter-second sleep of rounding.
  EXPECT_NEAR(clock.steady() - t0, 10.24, 0.26);
  clock.clear_sleeps();
  b.set_kbps(0);
  take_all(b, 1048576, {});
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(KbpsFromJson, Table) {
  struct Case {
    Json v;
    std::optional<std::int64_t> want;
  } cases[] = {
      {Json(100), 100},          {Json(2.9), 2},        {Json(-3.5), 0},
      {Json(-7), 0},             {Json("250"), 250},    {Json("007"), 7},
      {Json(""), std::nullopt},  {Json("1.5"), std::nullopt},
      {Json("-1"), std::nullopt}, {Json(" 5"), std::nullopt},
      {Json(true), std::nullopt}, {Json(nullptr), std::nullopt},
      {Json::array(), std::nullopt}, {Json(1e30), MAX_KBPS},
      {Json("99999999999999999999999"), MAX_KBPS},
      {Json(std::uint64_t{1} << 63), MAX_KBPS},
  };
  // A text counts only if it is all digits, so "007" gives 7, but "1.5", "-1" and " 5" give no
  // value.
  for (const auto& c : cases) EXPECT_EQ(kbps_from_json(c.v), c.want) << c.v.dump();
}

}  // namespace
}  // namespace qvn
