// Cloud uploads that run ahead on the transfer workers, against a stand-in
// that answers every request after a delay, as a far server does: every
// base row names what the service holds, nothing goes up twice, and a
// refusal, a stop or a run-ending answer leaves what a run without workers
// leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pair_fixture.h"
#include "qvnsync/api/throttle.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/sides/names.h"

namespace qvn::test {
namespace {

using namespace std::chrono_literals;
using Fault = FakeFiles::Fault;

std::string name_of(int i) { return "f" + std::to_string(10 + i) + ".txt"; }
std::string content_of(int i) { return std::string(3000 + i, static_cast<char>('a' + i % 26)); }

class UploadsAheadTest : public PairTest {
 protected:
  UploadsAheadTest() {
    workers = 4;
    server().set_delay(10ms);
    server().set_dedupe(false);  // every upload is a session of its own, counted
  }
  FakeFiles& server() { return cloud()->files; }

  // Every base row names the live file at its path in the cloud, by id and
  // checksum: no row records an upload that did not finish.
  void base_is_what_the_cloud_holds() {
    for (const auto& [k, row] : state.base(pair)) {
      auto f = server().file_at("Link/" + row.path);
      ASSERT_TRUE(f) << row.path;
      EXPECT_EQ(f->sha256, row.sha->hex()) << row.path;
      EXPECT_EQ(row.rid, std::optional<Id>(f->id)) << row.path;
    }
  }
  // No name is held twice by live files of one folder (a new file sent
  // twice would be).
  void nothing_stored_twice() {
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& f : server().files()) {
      if (f.trashed) continue;
      const std::string folder = f.folder_id ? f.folder_id->to_query() : "";
      EXPECT_TRUE(seen.emplace(folder, f.name).second) << f.name;
    }
  }
  // Both folders empty and no base, for the next case.
  void fresh_pair() {
    here.remove("");
    here.make_folder("");
    const Id root = cloud()->root_id;
    for (const auto& f : server().files())
      if (!f.trashed && f.folder_id == std::optional<Id>(root)) server().trash_item(f.id);
    for (const auto& d : server().folders())
      if (!d.trashed && d.parent_id == std::optional<Id>(root)) server().trash_item(d.id);
    for (const auto& [k, row] : state.base(pair)) state.drop_base(pair, std::string(k));
  }
  // Upload sessions the service finished: files that went up.
  std::size_t finished_uploads() {
    auto all = server().uploads();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](auto& u) { return u.finished; }));
  }
};

TEST_P(UploadsAheadTest, ManyUploadsAtOnceEndWithEveryBaseRowRightAndNothingSentTwice) {
  for (int i = 0; i < 3; ++i) both("r" + std::to_string(i) + ".txt", "old " + std::to_string(i));
  run();
  server().clear_requests();
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back("r" + std::to_string(i) + ".txt");
    here.put(sent.back(), "new " + std::to_string(i), 30);
  }
  for (int i = 0; i < 30; ++i) {
    sent.push_back((i % 3 == 0 ? "" : i % 3 == 1 ? "a/" : "a/b/") + name_of(i));
    here.put(sent.back(), content_of(i));
  }
  // Four uploads reach their last request before any is answered.
  auto gate = server().gate("upload_finish");
  auto running = std::async(std::launch::async, [&] { return run(); });
  EXPECT_TRUE(gate->wait_arrived(4));
  gate->release();
  Report rep = running.get();

  EXPECT_TRUE(rep.errors.empty());
  EXPECT_EQ(rep.uploaded, 33);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(there->read(sent[3 + i]), content_of(i)) << sent[3 + i];
  EXPECT_EQ(there->read("r1.txt"), "new 1");
  EXPECT_EQ(state.base(pair).size(), 33u);
  base_is_what_the_cloud_holds();
  nothing_stored_twice();
  EXPECT_EQ(finished_uploads(), 33u);
  // Folders were made, parents first, before any file went up.
  auto mkdirs = server().requests("mkdir");
  auto starts = server().requests("upload_start");
  ASSERT_EQ(mkdirs.size(), 2u);
  EXPECT_EQ(mkdirs[0].json()["name"], "a");
  EXPECT_LT(mkdirs[1].number, starts.front().number);
  // The activity rows came in key order, as the base rows were written.
  std::vector<std::string> ups;
  for (const auto& a : state.recent(-1))
    if (a.kind == "up") ups.insert(ups.begin(), *a.path);
  std::vector<std::string> by_key = sent;
  std::sort(by_key.begin(), by_key.end(), [](auto& x, auto& y) { return key(x) < key(y); });
  EXPECT_EQ(ups, by_key);
  EXPECT_EQ(run().changes(), 0);
}

TEST_P(UploadsAheadTest, AConflictAnswerOnOneUploadAmongManyGoesTheConflictPath) {
  struct Case {
    const char* mode;
    int conflicts;
  } cases[] = {{"sync", 1}, {"backup", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fresh_pair();
    for (int i = 0; i < 10; ++i) both(name_of(i), content_of(i));
    both("both.txt", "agreed");
    run(c.mode);
    for (int i = 0; i < 10; ++i) here.put(name_of(i), "mine " + std::to_string(i), 30);
    const std::string bad = name_of(3);
    // The cloud's copy changes after the scan, before its upload is sent.
    there->fault = [&](std::string_view op, const std::string& rel) {
      if (op == "upload" && rel == bad) server().add_version(*cloud()->file_id(bad), "theirs");
    };
    if (std::string(c.mode) == "backup") {  // changed on both: a conflict copy goes up
      here.put("both.txt", "ours", 30);
      there->put("both.txt", "the cloud's");
    }
    Report rep = run(c.mode);
    there->fault = nullptr;

    EXPECT_TRUE(rep.errors.empty());
    EXPECT_EQ(rep.uploaded, 9);
    EXPECT_EQ(rep.conflicts, c.conflicts);
    for (int i = 0; i < 10; ++i) {
      if (i == 3) continue;
      EXPECT_EQ(there->read(name_of(i)), "mine " + std::to_string(i));
    }
    EXPECT_EQ(there->read(bad), "theirs");
    std::vector<std::string> copies;  // conflict copies in the cloud, by content
    for (const auto& f : server().files()) {
      auto live = server().file_at("Link/" + f.name);
      if (live && live->id == f.id && f.name.find("(conflict ") != std::string::npos)
        copies.push_back(server().content(f.id));
    }
    std::sort(copies.begin(), copies.end());
    if (std::string(c.mode) == "sync") {
      // This computer's version was kept aside under a new name; no row.
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(here.read(bad), std::nullopt);
      EXPECT_EQ(state.base(pair).count(bad), 0u);
    } else {
      EXPECT_EQ(copies, (std::vector<std::string>{"mine 3", "ours"}));
      EXPECT_EQ(here.read(bad), "mine 3");
      EXPECT_EQ(there->read("both.txt"), "the cloud's");
    }
    nothing_stored_twice();
    EXPECT_EQ(run(c.mode).errors, std::vector<std::string>{});
    EXPECT_EQ(run(c.mode).changes(), 0);
  }
}

TEST_P(UploadsAheadTest, AStopWhileUploadsRunRecordsNoUnfinishedOneAndTheNextRunEndsTheJob) {
  for (int i = 0; i < 20; ++i) here.put(name_of(i), content_of(i));
  // Three uploads are at their last request when the stop comes.
  auto gate = server().gate("upload_finish");
  std::atomic<bool> stopped{false};
  auto running = std::async(std::launch::async, [&] { return run("sync", [&] { return stopped.load(); }); });
  ASSERT_TRUE(gate->wait_arrived(3));
  stopped = true;
  gate->release();
  EXPECT_THROW(running.get(), Interrupted);
  EXPECT_LT(state.base(pair).size(), 20u);
  base_is_what_the_cloud_holds();

  Report rep = run();
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_EQ(state.base(pair).size(), 20u);
  base_is_what_the_cloud_holds();
  nothing_stored_twice();
  EXPECT_EQ(finished_uploads(), 20u);  // each file finished once, over both runs
  EXPECT_EQ(run().changes(), 0);
}

TEST_P(UploadsAheadTest, ARunEndingAnswerAmongUploadsKeepsWhatFinishedAndTheNextRunEndsTheJob) {
  struct Case {
    const char* what;
    std::function<void()> arm;     // before the run
    std::function<void()> disarm;  // before the next run
    bool signed_out;
  } cases[] = {
      {"account full", [&] { server().set_quota(6 * 3010); }, [&] { server().set_quota(std::nullopt); },
       false},
      {"token refused",
       [&] {
         there->fault = [&](std::string_view op, const std::string& rel) {
           if (op == "upload" && rel == name_of(6))
             server().fault("*", Fault::error(401, "auth", "Sign in again.").repeat(-1));
         };
       },
       [&] {
         there->fault = nullptr;
         server().clear_faults();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_pair();
    const std::size_t before = finished_uploads();
    for (int i = 0; i < 16; ++i) here.put(name_of(i), content_of(i));
    c.arm();
    try {
      run();
      ADD_FAILURE() << "the run went on";
    } catch (const AuthError&) {
      EXPECT_TRUE(c.signed_out);
    } catch (const ApiError& e) {
      EXPECT_FALSE(c.signed_out);
      EXPECT_EQ(kind_of(e), ErrorKind::Quota);
    }
    c.disarm();
    EXPECT_LT(state.base(pair).size(), 16u);
    base_is_what_the_cloud_holds();

    Report rep = run();
    EXPECT_TRUE(rep.errors.empty());
    EXPECT_EQ(state.base(pair).size(), 16u);
    base_is_what_the_cloud_holds();
    nothing_stored_twice();
    EXPECT_EQ(finished_uploads() - before, 16u);
  }
}

// The process-wide upload limit holds for all workers together: the bytes
// of a run cannot go up faster than the limit allows (a lower bound on the
// time alone, which a busy machine only lengthens).
TEST_P(UploadsAheadTest, TheUploadLimitHoldsAcrossTheWorkersTogether) {
  constexpr int files = 6;
  constexpr std::int64_t size = 16 * 1024;
  constexpr std::int64_t kbps = 64;
  for (int i = 0; i < files; ++i) here.put(name_of(i), std::string(size, static_cast<char>('k' + i)));
  struct Unlimited {
    ~Unlimited() { UP.set_kbps(0); }
  } reset;
  UP.set_kbps(kbps);
  const auto t0 = std::chrono::steady_clock::now();
  Report rep = run();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(rep.uploaded, files);
  // The bucket starts empty: every byte waited for its share of the rate.
  const double least = static_cast<double>(files * size) / (kbps * 1024);
  EXPECT_GE(took, 0.97 * least);
}

INSTANTIATE_TEST_SUITE_P(LocalAnd, UploadsAheadTest, ::testing::Values(SideKind::Cloud), PAIR_NAMES);

}  // namespace
}  // namespace qvn::test
