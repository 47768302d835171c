// The sync service on its own thread with the real clock: stop, sync_now,
// pause and a sign-in made while a round runs, then a whole service with a
// real link to the stand-in and a NAS folder. Every wait here is for a
// sentinel (a status, a count), bounded; none proves an absence by time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvnsync/api/files_api.h"
#include "service_harness.h"
#include "support/temp_dir.h"

namespace qvn::test {
namespace {

namespace fs = std::filesystem;
using Fault = FakeFiles::Fault;

// Polls `pred` until it holds or `timeout_s` (real time) has passed.
bool eventually(const std::function<bool()>& pred, double timeout_s = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The statuses and "log" texts so far, for a failure's message.
std::string reports(const Recorder& rec) {
  std::string out;
  for (const auto& [key, text] : rec.statuses()) out += "\n  " + key + ": " + text;
  for (const auto& p : rec.payloads())
    if (auto* text = std::get_if<std::string>(&p)) out += "\n  log: " + *text;
  return out;
}

// Holds a run until the test lets it go.
class Hold {
 public:
  void here() {
    std::unique_lock g(m_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(g, [&] { return open_; });
  }
  bool wait_held() {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return held_; });
  }
  void release() {
    std::lock_guard g(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};

TEST(SyncThreads, StopDuringTheWaitLetsTheThreadLeaveWithinASecond) {
  ServiceHarness h(real_clock());
  h.svc->start();
  ASSERT_TRUE(h.rec.wait_status("signin", "Not signed in"));
  h.svc->stop();
  EXPECT_TRUE(h.svc->wait_stopped(1.0));
}

TEST(SyncThreads, SyncNowDuringABlockedRoundStartsAnotherRightAfterIt) {
  ServiceHarness h(real_clock());
  h.sign_in();
  h.cfg.set("interval", 3600);  // no timed round comes within the test
  h.set_links({h.link("a")});
  Hold hold;
  std::atomic<int> runs{0};
  h.script["a:cloud"] = [&](const PairJob&) {
    if (++runs == 1) hold.here();
    return Report{};
  };
  h.svc->start();
  ASSERT_TRUE(hold.wait_held());
  h.svc->sync_now();
  hold.release();
  ASSERT_TRUE(h.rec.wait_status("ok", "Up to date", 2));
  EXPECT_EQ(runs.load(), 2);
}

// The user pauses while a download stalls: the run ends at its stop test,
// and the next round reports the pause.
TEST(SyncThreads, PauseDuringATransferEndsTheRunAndTheNextRoundSaysPaused) {
  ServiceHarness h(real_clock());
  h.sign_in();
  h.cfg.set("interval", 3600);
  h.set_links({h.link("a")});
  const Id fid = h.files.add_file(std::nullopt, "big.bin", std::string(300000, 'x'));
  h.files.fault("download", Fault::stall(1000));
  std::atomic<bool> interrupted{false};
  h.script["a:cloud"] = [&](const PairJob& j) {
    DownloadOptions o;
    o.stop = j.stop;
    o.progress = j.progress;
    try {
      j.api->download(fid, h.tmp / ".qvndl-big.bin", o);
    } catch (const Interrupted&) {
      interrupted = true;
      throw;
    }
    return Report{};
  };
  h.svc->start();
  ASSERT_TRUE(eventually([&] { return h.svc->bytes_done() >= 1000; }));
  h.svc->set_paused(true);
  ASSERT_TRUE(h.rec.wait_status("paused", "Paused"));
  h.files.release_stalls();
  EXPECT_TRUE(interrupted.load());
  EXPECT_EQ(h.rec.statuses(), (Statuses{{"syncing", "Syncing a\u2026"}, {"paused", "Paused"}}));
  EXPECT_EQ(h.svc->bytes_done(), 1000u);
}

// The user signs in again while a round still runs with the old client;
// the server then refuses the old token. The new sign-in stays.
TEST(SyncThreads, ASignInMadeWhileARoundHoldsTheOldClientIsNotSignedOut) {
  ServiceHarness h(real_clock());
  const std::string old_token = h.sign_in();
  h.cfg.set("interval", 3600);
  h.set_links({h.link("a")});
  Hold hold;
  std::mutex m;
  std::vector<std::string> used;  // the token of each run's client
  h.script["a:cloud"] = [&](const PairJob& j) {
    bool first;
    {
      std::lock_guard g(m);
      used.push_back(*j.api->token);
      first = used.size() == 1;
    }
    if (first) {
      hold.here();
      j.api->whoami();  // refused by now: AuthError
    }
    return Report{};
  };
  h.svc->start();
  ASSERT_TRUE(hold.wait_held());
  h.files.revoke_token(old_token);
  const std::string fresh = h.sign_in();  // what the sign-in page does
  hold.release();
  ASSERT_TRUE(h.rec.wait_status("ok", "Up to date"));
  EXPECT_TRUE(h.rec.events().empty());
  EXPECT_EQ(h.cfg.get_token(), fresh);
  ASSERT_NE(h.svc->api(), nullptr);
  EXPECT_EQ(h.svc->api()->token, fresh);
  std::lock_guard g(m);
  EXPECT_EQ(used, (std::vector<std::string>{old_token, fresh}));
}

// "No" to a held deletion, answered on the window's thread while the loop
// waits or while another pair of a round runs (the held pair next in
// line, or already passed): no run of the held pair ever sees part of the
// refused rows, and every refused row is gone before it runs again.
TEST(SyncThreads, NoToAHeldDeletionNeverLetsARunSeePartOfItsRows) {
  struct Case {
    const char* what;
    bool during_run;                // else while the loop waits
    std::vector<const char*> order;  // the links in round order
  } cases[] = {{"while the loop waits", false, {"a", "b"}},
               {"during the run before the held pair's", true, {"b", "a"}},
               {"during the run after the held pair's", true, {"a", "b"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceHarness h(real_clock());
    h.sign_in();
    h.cfg.set("interval", 3600);
    std::vector<Json> links;
    for (const char* id : c.order) links.push_back(h.link(id));
    h.set_links(links);
    State& st = h.svc->state();
    std::vector<std::string> held_keys;
    for (int i = 0; i < 3000; ++i) {
      const std::string k = "old/f" + std::to_string(i) + ".txt";
      st.set_base("a:cloud", k, k, std::string(64, 'a'), 1);
      held_keys.push_back(k);
    }
    st.set_base("a:cloud", "kept.txt", "kept.txt", std::string(64, 'a'), 1);

    std::mutex m;
    std::vector<std::size_t> seen;  // the rows each later run of the pair started with
    std::atomic<bool> held{false}, armed{false}, answered{false};
    h.script["a:cloud"] = [&](const PairJob& j) -> Report {
      if (!held.exchange(true)) throw MassDelete({}, held_keys, held_keys);
      std::lock_guard g(m);
      seen.push_back(j.state.base(j.pair).size());
      return Report{};
    };
    struct Joined {
      std::thread t;
      ~Joined() {
        if (t.joinable()) t.join();
      }
    } window;
    h.script["b:cloud"] = [&](const PairJob&) {
      // Answered while this run goes on; it ends as soon as the service
      // has taken the answer.
      if (armed.load() && !answered.exchange(true)) {
        window.t = std::thread([&] { h.svc->approve("a:cloud", false); });
        eventually([&] { return h.svc->pending_keys().empty(); });
      }
      return Report{};
    };
    h.svc->start();
    ASSERT_TRUE(h.rec.wait_status("attention", "Waiting for you - a lot of files would be deleted"));
    if (!c.during_run) {
      h.svc->approve("a:cloud", false);
    } else {
      armed = true;
      h.svc->sync_now();
      ASSERT_TRUE(eventually([&] { return answered.load(); }));
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(m);
      return !seen.empty();
    })) << reports(h.rec);
    h.svc->stop();
    ASSERT_TRUE(h.svc->wait_stopped(20));
    if (window.t.joinable()) window.t.join();
    std::lock_guard g(m);
    for (std::size_t n : seen) EXPECT_EQ(n, 1u);
    EXPECT_EQ(st.base("a:cloud").size(), 1u);
  }
}

// A whole service: one link of this computer's folder to a cloud folder and
// a NAS folder, with the real engine and the real file-change watcher.
TEST(SyncThreads, ALinkToTheCloudAndANasFollowsEditsOnEitherSide) {
  ServiceHarness h(real_clock(), /*scripted=*/false, /*watch=*/true);
  const fs::path local = h.tmp / "docs", nas = h.tmp / "docs-nas";
  auto age = [](const fs::path& p) {  // old enough not to count as busy
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  };
  write_file(local / "local.txt", "from here");
  age(local / "local.txt");
  fs::create_directories(nas);
  const Id docs = h.files.add_folder(std::nullopt, "Docs");
  const Id server_file = h.files.add_file(docs, "server.txt", "from the cloud");
  Json link = h.link("docs", "both");
  link["remote_folder_id"] = docs.to_json();
  link["remote_name"] = "Docs";
  h.set_links({link});
  h.cfg.set("interval", 3600);
  h.sign_in();
  h.svc->start();

  auto cloud = [&](const char* path) -> std::string {
    auto f = h.files.file_at(path);
    return f ? h.files.content(f->id) : "";
  };
  // Not yet there while the program replaces it (Windows refuses a reader
  // then).
  auto disk = [](const fs::path& p) -> std::string {
    try {
      return fs::exists(p) ? read_file(p) : "";
    } catch (const std::exception&) {
      return "";
    }
  };
  ASSERT_TRUE(eventually([&] {
    return cloud("Docs/local.txt") == "from here" && disk(local / "server.txt") == "from the cloud" &&
           disk(nas / "local.txt") == "from here" && disk(nas / "server.txt") == "from the cloud";
  })) << reports(h.rec);
  ASSERT_TRUE(h.rec.wait_status("ok", "Up to date"));

  // An edit here reaches the cloud and the NAS through the watcher's kick.
  write_file(local / "local.txt", "edited here");
  age(local / "local.txt");
  ASSERT_TRUE(eventually([&] {
    return cloud("Docs/local.txt") == "edited here" && disk(nas / "local.txt") == "edited here";
  })) << reports(h.rec);
  // An edit in the cloud comes down when the user asks.
  h.files.add_version(server_file, "edited in the cloud");
  h.svc->sync_now();
  ASSERT_TRUE(eventually([&] {
    return disk(local / "server.txt") == "edited in the cloud" &&
           disk(nas / "server.txt") == "edited in the cloud";
  })) << reports(h.rec);
  // A deletion here goes to the service's trash and to the NAS keep folder.
  const Id local_file = h.files.file_at("Docs/local.txt")->id;
  fs::remove(local / "local.txt");
  h.svc->sync_now();
  ASSERT_TRUE(eventually([&] {
    auto f = h.files.file(local_file);
    return f && f->trashed && !fs::exists(nas / "local.txt");
  })) << reports(h.rec);
  bool kept = false;
  for (const auto& e : fs::recursive_directory_iterator(nas / ".qvnsync-deleted"))
    kept = kept || (e.path().filename() == "local.txt" && read_file(e.path()) == "edited here");
  EXPECT_TRUE(kept);
  ASSERT_TRUE(eventually([&] { return h.rec.statuses().back().first == "ok"; }));

  const Statuses seen = h.rec.statuses();
  EXPECT_EQ(seen.front(), (std::pair<std::string, std::string>{"syncing", "Syncing docs\u2026"}));
  EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>{"ok", "Up to date"}));
  for (const auto& [key, text] : seen)
    EXPECT_TRUE(key == "syncing" || key == "ok") << key << ": " << text;
  EXPECT_GT(h.svc->bytes_done(), 0u);
}

}  // namespace
}  // namespace qvn::test
