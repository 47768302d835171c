#pragma once
// A sync service of its own for each test: a data folder, a Config without
// a keyring (the token goes to token.dat), the file-service stand-in with
// the account "ann", its own speed limiters, recorders of its reports, and
// by default a scripted pair runner instead of real runs.
//
//   FakeClock clock;
//   ServiceHarness h(clock);
//   h.sign_in();
//   h.set_links({h.link("docs", "both")});
//   h.script["docs:cloud"] = [](const PairJob&) { Report r; r.uploaded = 1; return r; };
//   EXPECT_EQ(h.svc->_round(), 1);
//   EXPECT_EQ(h.rec.statuses(), (Statuses{{"syncing", "Syncing docs…"}, {"ok", "Up to date"}}));
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qvnsync/api/files_api.h"
#include "qvnsync/api/throttle.h"
#include "qvnsync/platform/credential_store.h"
#include "qvnsync/platform/token_protect.h"
#include "qvnsync/service/sync_service.h"
#include "qvnsync/storage/config.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"

namespace qvn::test {

using Statuses = std::vector<std::pair<std::string, std::string>>;

// What the service reported, in order, from any thread.
class Recorder {
 public:
  void status(const std::string& key, const std::string& text) {
    {
      std::lock_guard g(m_);
      statuses_.emplace_back(key, text);
    }
    cv_.notify_all();
  }
  void event(const std::string& kind, const EventPayload& payload) {
    {
      std::lock_guard g(m_);
      events_.push_back(kind);
      payloads_.push_back(payload);
    }
    cv_.notify_all();
  }
  Statuses statuses() const {
    std::lock_guard g(m_);
    return statuses_;
  }
  std::vector<std::string> events() const {
    std::lock_guard g(m_);
    return events_;
  }
  std::vector<EventPayload> payloads() const {
    std::lock_guard g(m_);
    return payloads_;
  }
  void clear() {
    std::lock_guard g(m_);
    statuses_.clear();
    events_.clear();
    payloads_.clear();
  }
  // Waits (real time, bounded) until `n` statuses equal to (key, text) have
  // come; true when they have.
  bool wait_status(const std::string& key, const std::string& text, int n = 1,
                   double timeout_s = 20) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [&] {
      int seen = 0;
      for (const auto& s : statuses_) seen += s.first == key && s.second == text;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  Statuses statuses_;
  std::vector<std::string> events_;
  std::vector<EventPayload> payloads_;
};

struct ServiceHarness {
  using Script = std::function<Report(const PairJob&)>;

  static FakeFiles::Options small_server() {
    FakeFiles::Options o;
    o.threads = 8;
    return o;
  }

  // `scripted`: pairs run through `script` (default: a report of nothing);
  // otherwise real runs. `watch`: the system's file-change watcher.
  explicit ServiceHarness(Clock& clock, bool scripted = true, bool watch = false)
      : clock(clock),
        files(small_server()),
        up(clock),
        down(clock),
        cfg(ConfigOptions{
            .dir = tmp / "data",
            .open_store = []() -> std::unique_ptr<platform::CredentialStore> {
              throw platform::CredentialError("no keyring in tests");
            },
#ifdef _WIN32
            .protector = platform::system_token_protector()}) {
#else
            .protector = std::make_shared<platform::AesTokenProtector>(tmp / "key/protect.key")}) {
#endif
    files.add_account("ann", "pw");
    cfg.set("server", files.base_url());
    SyncServiceOptions o;
    o.data_dir = tmp / "data";
    o.make_client = [&clock](const std::string& server, const std::string& token) {
      return std::make_shared<FilesAPI>(server, token, 60, clock);
    };
    if (scripted) o.run_pair = [this](const PairJob& j) { return run(j); };
    o.clock = &clock;
    if (!watch) o.make_watcher = nullptr;
    o.up = &up;
    o.down = &down;
    options = o;
    restart();
  }
  // A new service over the same data folder and settings, as after the
  // program quit and started again (the old one is gone first).
  void restart() {
    svc.reset();
    svc = std::make_unique<SyncService>(
        cfg, [this](const std::string& k, const std::string& t) { rec.status(k, t); },
        [this](const std::string& k, const EventPayload& p) { rec.event(k, p); }, options);
    if (!token.empty()) svc->apply_settings();
  }
  ~ServiceHarness() { svc.reset(); }  // before the clock and the stand-in

  // Stores a fresh token of "ann" and applies the settings.
  std::string sign_in() {
    token = files.issue_token("ann");
    cfg.set_token(token);
    svc->apply_settings();
    return token;
  }
  // A link record named `id` whose folders lie below the test's folder.
  Json link(const std::string& id, const std::string& target = "cloud",
            const std::string& mode = "sync") const {
    return Json{{"id", id},
                {"local", (tmp / id).string()},
                {"remote_folder_id", nullptr},
                {"remote_name", ""},
                {"mode", mode},
                {"target", target},
                {"nas_path", (tmp / (id + "-nas")).string()},
                {"enabled", true}};
  }
  void set_links(std::vector<Json> links) { cfg.set("links", Json(std::move(links))); }
  // Pairs run so far, and the approvals they got.
  std::vector<std::string> ran_pairs() {
    std::lock_guard g(m);
    return ran;
  }
  std::vector<Approval> approvals_given() {
    std::lock_guard g(m);
    return approvals;
  }
  void clear() {
    rec.clear();
    std::lock_guard g(m);
    ran.clear();
    approvals.clear();
  }

  Report run(const PairJob& j) {
    Script f;
    {
      std::lock_guard g(m);
      ran.push_back(j.pair);
      approvals.push_back(j.approval);
      if (auto it = script.find(j.pair); it != script.end()) f = it->second;
    }
    return f ? f(j) : Report{};
  }

  Clock& clock;
  TempDir tmp;
  FakeFiles files;
  Bucket up, down;
  Config cfg;
  Recorder rec;
  std::mutex m;
  std::map<std::string, Script> script;  // by pair key; set before the runs
  std::vector<std::string> ran;
  std::vector<Approval> approvals;
  std::string token;
  SyncServiceOptions options;
  std::unique_ptr<SyncService> svc;
};

}  // namespace qvn::test
