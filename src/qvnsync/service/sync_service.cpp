#include "qvnsync/service/sync_service.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <typeinfo>
#include <unordered_set>

#ifdef __linux__
#include <pthread.h>
#endif

#include "qvnsync/api/files_api.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/engine/link_sync.h"
#include "qvnsync/paths.h"
#include "qvnsync/sides/cloud_side.h"
#include "qvnsync/sides/cloud_tree.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/sides/names.h"
#include "qvnsync/sides/nas_side.h"

namespace fs = std::filesystem;

namespace qvn {

namespace {

constexpr const char* SIGNED_OUT_TEXT =
    "Signed out - this computer was removed from Quilvane Files";
constexpr const char* FAILURE_TEXT = "Something went wrong; trying again shortly.";

bool is_separator(char c) { return c == '/' || (IS_WIN && c == '\\'); }

// The kind of a failure as the program names it ("qvn::DbError").
std::string type_name_of(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : mangled;
  std::free(plain);
  return out;
}

// The path keys of a held deletion: its own, or those of its lists for a
// hold made without them.
std::vector<std::string> held_keys(const MassDelete& held) {
  std::vector<std::string> keys = held.keys;
  if (keys.empty())
    for (const auto* list : {&held.here, &held.there})
      for (const std::string& path : *list) keys.push_back(key(path));
  return keys;
}

// Failures of one pair that leave the others alone: the service's, the
// connection's, and the file system's (an Interrupted is caught before).
bool fails_one_pair(const std::exception& e) {
  return dynamic_cast<const ApiError*>(&e) || dynamic_cast<const TransportError*>(&e) ||
         dynamic_cast<const Json::exception*>(&e) || dynamic_cast<const std::system_error*>(&e);
}

}  // namespace

// ------------------------------------------------------------ link records

std::string folder_name(std::string_view local) {
  std::size_t end = local.size();
  while (end > 0 && is_separator(local[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !is_separator(local[begin - 1])) --begin;
  if (begin == end) return std::string(local);  // "/" or nothing at all
  return std::string(local.substr(begin, end - begin));
}

std::variant<LinkSpec, std::string> read_link(const Json& record, std::size_t position) {
  const std::string fallback = "Link " + std::to_string(position);
  if (!record.is_object()) return fallback + ": its settings can't be read.";
  LinkSpec s;
  s.record = record;
  auto text = [&](const char* key) -> const std::string* {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* local = text("local");
  if (!local || local->empty()) return fallback + ": no folder on this computer is set.";
  s.local = *local;
  s.name = folder_name(s.local);
  if (!path_from_utf8(s.local).is_absolute())
    return s.name + ": the folder \"" + s.local + "\" is not a full path.";
  const std::string* id = text("id");
  if (!id || id->empty()) return s.name + ": the link has no id.";
  s.id = *id;
  const std::string* mode = text("mode");
  if (!mode || (*mode != "sync" && *mode != "backup")) {
    auto it = record.find("mode");
    return s.name + ": unknown sync mode " + (it == record.end() ? "(none)" : json_brief(*it)) + ".";
  }
  s.mode = *mode;
  const std::string* target = text("target");
  if (!target || (*target != "cloud" && *target != "nas" && *target != "both")) {
    auto it = record.find("target");
    return s.name + ": unknown target " + (it == record.end() ? "(none)" : json_brief(*it)) + ".";
  }
  if (*target != "nas") s.sides.push_back("cloud");
  if (*target != "cloud") s.sides.push_back("nas");
  if (auto it = record.find("remote_folder_id"); it != record.end()) {
    try {
      s.remote_folder_id = Id::opt_from_json(*it);
    } catch (const std::exception&) {
      return s.name + ": the cloud folder's id " + json_brief(*it) + " is not valid.";
    }
  }
  // Only the NAS pair depends on the NAS folder; the cloud pair runs anyway.
  // An empty path would make the process's working folder the NAS side.
  if (auto it = record.find("nas_path"); it != record.end() && !it->is_string()) {
    s.nas_problem = "the NAS folder " + json_brief(*it) + " is not valid.";
  } else {
    s.nas_path = it == record.end() ? "" : it->get<std::string>();
    if (s.nas_path.empty())
      s.nas_problem = "no NAS folder is set.";
    else if (!path_from_utf8(s.nas_path).is_absolute())
      s.nas_problem = "the NAS folder \"" + s.nas_path + "\" is not a full path.";
  }
  return s;
}

// ----------------------------------------------------------------- schedule

bool schedule_paused(const Schedule& s, int weekday, std::string_view hm) {
  if (!s.enabled || !s.usable) return false;
  if (std::find(s.days.begin(), s.days.end(), weekday) == s.days.end()) return false;
  const std::string_view a = s.start, b = s.end;
  if (a <= b) return a <= hm && hm < b;  // within one day; a == b never pauses
  return hm >= a || hm < b;              // across midnight
}

// --------------------------------------------------------------- the runner

Report run_link_pair(const PairJob& j) {
  DiskSide local(j.link.local, j.state, "This computer");
  if (j.side == "cloud") {
    CloudSide cloud(j.api, j.tree, j.link.remote_folder_id, "Quilvane Files");
    LinkSync run(j.pair, local, OtherSide(cloud), j.link.mode, j.state, j.stop, j.progress,
                 j.approval);
    return run.run();
  }
  NasSide nas(j.link.nas_path, j.state, "NAS");
  LinkSync run(j.pair, local, OtherSide(nas), j.link.mode, j.state, j.stop, j.progress,
               j.approval);
  return run.run();
}

// ------------------------------------------------------------------ service

// Carries the watcher's calls to the service, until the service cuts it:
// a stopped watcher may still deliver an event after the service is gone.
struct SyncService::Relay {
  explicit Relay(SyncService* s) : svc(s) {}
  void kick() {
    std::lock_guard g(m);
    if (svc) svc->_kick();
  }
  void notice(const std::string& text) {
    std::lock_guard g(m);
    if (!svc) return;
    std::lock_guard g2(svc->m_);
    svc->notice_ = utf8_repair(text);
  }
  void cut() {
    std::lock_guard g(m);
    svc = nullptr;
  }
  std::mutex m;
  SyncService* svc;
};

struct SyncService::Tally {
  std::int64_t total = 0;             // changes of the runs
  std::vector<std::string> errors;    // the runs' lines and the round's own
  std::vector<std::string> warnings;  // may repeat
  std::set<std::string> logged;       // keys of the round's own error lines
};

namespace {

std::unique_ptr<State> open_state(const fs::path& dir) {
  fs::path d = dir;
  if (d.empty()) {
    d = data_dir();
  } else {
    fs::create_directories(d);
  }
  return std::make_unique<State>(d / "state.db");
}

}  // namespace

SyncService::SyncService(Config& c, StatusFn on_status, EventFn on_event, SyncServiceOptions opt)
    : cfg(c),
      on_status_(std::move(on_status)),
      on_event_(std::move(on_event)),
      clock_(opt.clock ? *opt.clock : real_clock()),
      make_client_(opt.make_client ? std::move(opt.make_client)
                                   : [](const std::string& server, const std::string& token) {
                                       return std::make_shared<FilesAPI>(server, token);
                                     }),
      run_pair_(opt.run_pair ? std::move(opt.run_pair) : PairRunner(run_link_pair)),
      make_watcher_(std::move(opt.make_watcher)),
      up_(opt.up),
      down_(opt.down),
      state_(open_state(opt.data_dir)),
      relay_(std::make_shared<Relay>(this)) {}

SyncService::~SyncService() {
  relay_->cut();
  stop();
  if (thread_.joinable()) thread_.join();
}

void SyncService::start() {
  if (thread_.joinable()) return;
  apply_settings();
  thread_ = std::thread([this] {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "qvnsync");
#endif
    try {
      _loop();
    } catch (...) {
      // _loop catches everything itself; this is the last guard.
    }
    stopped_.set();
  });
}

void SyncService::stop() {
  stop_.set();
  wake_.set();
  if (observer_) observer_->stop();  // never raises
}

bool SyncService::wait_stopped(double timeout) {
  if (!thread_.joinable()) return true;
  return stopped_.wait(timeout);
}

void SyncService::sync_now() { wake_.set(); }

void SyncService::set_paused(bool p) {
  paused_.store(p);
  wake_.set();
}

void SyncService::approve(const std::string& sub, bool ok) {
  {
    std::lock_guard g(m_);
    auto it = pending_.find(sub);
    if (it == pending_.end() || refused_.count(sub)) return;  // not held, or answered before
    if (ok) {
      std::vector<std::string> keys = held_keys(it->second);
      pending_.erase(it);
      approved_.insert_or_assign(sub, std::move(keys));
    } else {
      // The sync thread drops the rows while the pair is still held.
      refused_.insert(sub);
    }
  }
  wake_.set();
}

void SyncService::_refusals() {
  std::vector<std::pair<std::string, std::vector<std::string>>> todo;
  {
    std::lock_guard g(m_);
    for (const std::string& pair : refused_) todo.emplace_back(pair, held_keys(pending_.at(pair)));
  }
  for (const auto& [pair, keys] : todo) {
    where_ = "putting back the held deletions of " + pair;
    // Without their base rows the next run copies these files back to the
    // side where they were deleted. All rows go at once, before the hold
    // is lifted: a run that saw some of them would carry out the rest.
    state_->drop_bases(pair, keys);
    std::lock_guard g(m_);
    refused_.erase(pair);
    pending_.erase(pair);
  }
}

void SyncService::apply_settings() {
  up_->set_kbps(static_cast<double>(cfg.up_kbps()));
  down_->set_kbps(static_cast<double>(cfg.down_kbps()));
  std::shared_ptr<FilesAPI> api;
  std::shared_ptr<CloudTree> tree;
  if (auto token = cfg.get_token(); token && !token->empty()) {
    api = make_client_(cfg.server(), *token);
    tree = std::make_shared<CloudTree>(api);
  }
  {
    std::lock_guard g(m_);
    api_ = std::move(api);
    tree_ = std::move(tree);
  }
  _watch();
  wake_.set();
}

std::vector<std::string> SyncService::pending_keys() const {
  std::lock_guard g(m_);
  std::vector<std::string> out;
  out.reserve(pending_.size());
  for (const auto& [k, v] : pending_)
    if (!refused_.count(k)) out.push_back(k);
  return out;
}

std::vector<std::string> SyncService::last_warnings() const {
  std::lock_guard g(m_);
  return last_warnings_;
}

std::shared_ptr<FilesAPI> SyncService::api() const {
  std::lock_guard g(m_);
  return api_;
}

// ------------------------------------------------------------------ watcher

void SyncService::_watch() {
  if (observer_) observer_->stop();
  auto relay = relay_;
  observer_ = build_watcher(
      cfg.links(), [relay] { relay->kick(); },
      [relay](const std::string& text) { relay->notice(text); }, make_watcher_);
}

void SyncService::_kick() { kick(kick_at_, wake_, clock_); }

// --------------------------------------------------------------------- loop

void SyncService::_loop() {
  // A wake from before the first round (start's own apply_settings) is
  // served by that round.
  wake_.clear();
  while (!stop_.is_set()) {
    double wait = FAILURE_WAIT;
    try {
      wait = _round();
    } catch (const std::exception& e) {
      _report_failure("The sync round failed while " + where_ + ".\n" + type_name_of(e) + ": " +
                      e.what());
    } catch (...) {
      _report_failure("The sync round failed while " + where_ + ".\nan unknown failure");
    }
    if (!(wait >= 1)) wait = 1;  // NaN too: never spin
    clock_.wait(wake_, wait);
    wake_.clear();
    _debounce();
  }
  stopped_.set();
}

void SyncService::_debounce() {
  const double begun = clock_.steady();
  for (;;) {
    if (stop_.is_set()) return;
    const double now = clock_.steady();
    if (!(kick_at_.load() > now) || now - begun >= DEBOUNCE_MAX) return;
    clock_.wait(stop_, DEBOUNCE_STEP);
  }
}

void SyncService::_report_failure(const std::string& text) noexcept {
  try {
    _status("error", FAILURE_TEXT);
  } catch (...) {
  }
  try {
    _event("log", utf8_repair(text));
  } catch (...) {
  }
}

void SyncService::_status(const std::string& key, const std::string& text) {
  if (on_status_) on_status_(key, text);
}

void SyncService::_event(const std::string& kind, const EventPayload& payload) {
  if (on_event_) on_event_(kind, payload);
}

void SyncService::_progress(std::int64_t n) {
  if (n > 0) bytes_done_.fetch_add(static_cast<std::uint64_t>(n));
}

bool SyncService::schedule_paused() {
  const Schedule s = cfg.schedule();
  if (!s.enabled) return false;
  const std::tm t = clock_.local(static_cast<std::int64_t>(std::floor(clock_.wall())));
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", t.tm_hour, t.tm_min);
  return qvn::schedule_paused(s, (t.tm_wday + 6) % 7, hm);
}

// -------------------------------------------------------------------- round

namespace {

// The records a round goes through, with their places (from 1): the
// enabled ones, and any that is not a record at all, so that its error
// line shows.
std::vector<std::pair<std::size_t, Json>> round_links(const Json& all) {
  std::vector<std::pair<std::size_t, Json>> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Json& rec = all[i];
    auto on = rec.is_object() ? rec.find("enabled") : rec.end();
    if (!rec.is_object() || (on != rec.end() && json_to_bool(*on) == true))
      out.emplace_back(i + 1, rec);
  }
  return out;
}

// The places (from 1) of the records whose id an earlier record of the
// list holds, enabled or not: two records with one id would share one sync
// pair, its base rows, holds and approvals, so only the first may run.
std::set<std::size_t> repeated_ids(const Json& all) {
  std::set<std::size_t> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Json& rec = all[i];
    auto id = rec.is_object() ? rec.find("id") : rec.end();
    if (id == rec.end() || !id->is_string()) continue;
    if (!seen.insert(id->get<std::string>()).second) out.insert(i + 1);
  }
  return out;
}

}  // namespace

double SyncService::_round() {
  where_ = "starting";
  _refusals();
  std::shared_ptr<FilesAPI> api;
  std::shared_ptr<CloudTree> tree;
  std::optional<std::string> notice;
  {
    std::lock_guard g(m_);
    api = api_;
    tree = tree_;
    notice.swap(notice_);
  }
  if (notice) _event("log", *notice);
  if (!api || !tree) {
    _status("signin", "Not signed in");
    return 300;
  }
  if (paused_.load()) {
    _status("paused", "Paused");
    return 3600;
  }
  if (schedule_paused()) {
    _status("paused", "Paused by schedule");
    return 60;
  }
  const Json all = cfg.links();
  const auto links = round_links(all);
  if (links.empty()) {
    _status("idle", "No folders yet - add one");
    return 300;
  }
  if (auto wait = _refresh(api, tree)) return *wait;

  Tally t;
  const std::set<std::size_t> repeated = repeated_ids(all);
  for (const auto& [position, rec] : links) {
    auto read = read_link(rec, position);
    if (auto* line = std::get_if<std::string>(&read)) {
      _error_line(t, "link " + std::to_string(position), std::nullopt, *line, *line);
      continue;
    }
    const LinkSpec& link = std::get<LinkSpec>(read);
    if (repeated.count(position)) {
      const std::string line = link.name + ": a link with this id is already in the list.";
      _error_line(t, "link " + std::to_string(position), std::nullopt, line, line);
      continue;
    }
    for (const std::string& side : link.sides)
      if (auto wait = _pair(link, side, api, tree, t)) return *wait;
  }
  return _finish(t);
}

std::optional<double> SyncService::_refresh(const std::shared_ptr<FilesAPI>& api,
                                            const std::shared_ptr<CloudTree>& tree) {
  where_ = "refreshing the cloud tree";
  try {
    tree->refresh();  // whether anything changed does not matter here
    return std::nullopt;
  } catch (const AuthError&) {
    if (!_sign_out(api)) return 1;
    _status("signin", SIGNED_OUT_TEXT);
    _event("signed_out");
    return 300;
  } catch (const ApiError& e) {
    _status("offline", std::string("Offline - ") + e.what());
    return 60;
  } catch (const std::exception& e) {
    // A broken connection or an answer that can't be used: the client
    // names neither as an ApiError.
    if (!dynamic_cast<const TransportError*>(&e) && !dynamic_cast<const Json::exception*>(&e))
      throw;
    _status("offline", "Offline - " + item_failure(e).text);
    return 60;
  }
}

double SyncService::_finish(Tally& t) {
  where_ = "reporting the round";
  // A line that did not come again is logged anew when it comes back.
  std::erase_if(logged_, [&](const auto& kv) { return !t.logged.count(kv.first); });
  std::vector<std::string> warnings;
  warnings.reserve(t.warnings.size());
  for (const std::string& w : t.warnings) warnings.push_back(utf8_repair(w));
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  bool held;
  {
    std::lock_guard g(m_);
    last_warnings_ = std::move(warnings);
    held = pending_.size() > refused_.size();  // this round's holds, and earlier unanswered ones
  }
  if (held)
    _status("attention", "Waiting for you - a lot of files would be deleted");
  else if (!t.errors.empty())
    _status("error", std::to_string(t.errors.size()) + " problem(s) - see Activity");
  else
    _status("ok", "Up to date");
  return t.total != 0 ? 1 : static_cast<double>(cfg.interval());
}

std::optional<double> SyncService::_pair(const LinkSpec& link, const std::string& side,
                                         const std::shared_ptr<FilesAPI>& api,
                                         const std::shared_ptr<CloudTree>& tree, Tally& t) {
  const std::string pair = link.id + ":" + side;
  Approval approval;
  {
    std::lock_guard g(m_);
    if (pending_.count(pair)) return std::nullopt;  // waits for the user's answer
    if (auto it = approved_.find(pair); it != approved_.end())
      approval = Approval{true, {it->second.begin(), it->second.end()}};
  }
  if (stop_.is_set() || paused_.load()) return 1;
  if (side == "nas" && !link.nas_problem.empty()) {
    const std::string line = link.name + ": " + link.nas_problem;
    _error_line(t, pair, pair, line, line);
    return std::nullopt;
  }
  if (side == "nas") _nas_folder(pair, link.nas_path);
  _status("syncing", "Syncing " + link.name + "\u2026");
  where_ = "syncing " + pair;
  Report rep;
  try {
    rep = run_pair_(PairJob{
        .pair = pair,
        .side = side,
        .link = link,
        .api = api,
        .tree = tree,
        .state = *state_,
        .stop = [this] { return stop_.is_set() || paused_.load(); },
        .progress = [this](std::int64_t n) { _progress(n); },
        .approval = std::move(approval),
    });
  } catch (const MassDelete& held) {
    {
      std::lock_guard g(m_);
      approved_.erase(pair);  // the new hold lists every deletion again
      pending_.insert_or_assign(pair, held);
    }
    _event("mass_delete", HeldDeletion{pair, link.record, held});
    return std::nullopt;
  } catch (const std::exception& e) {
    return _run_failed(e, link, pair, api, t);  // the approval stays for the next run
  }
  {
    std::lock_guard g(m_);
    approved_.erase(pair);
  }
  t.total += rep.changes();
  for (std::string& e : rep.errors) t.errors.push_back(std::move(e));
  for (std::string& w : rep.warnings) t.warnings.push_back(std::move(w));
  if (rep.changes() != 0) _event("changes");
  return std::nullopt;
}

// The base rows of a NAS pair describe one NAS folder, which state.db
// records with them. When the link names another folder than the rows
// describe, they go before the run: a run that was still going with the
// old folder when the window forgot the rows may have written some back
// (also just before the program quit), and against the new folder they
// would read as deletions made there. Runs follow one another on this
// thread, so none is going now.
void SyncService::_nas_folder(const std::string& pair, const std::string& nas_path) {
  state_->follow_folder(pair, nas_path);
}

std::optional<double> SyncService::_run_failed(const std::exception& e, const LinkSpec& link,
                                               const std::string& pair,
                                               const std::shared_ptr<FilesAPI>& api, Tally& t) {
  switch (fate(e)) {
    case Fate::Stopped:
      return 1;
    case Fate::SignedOut:
      if (!_sign_out(api)) return 1;
      _event("signed_out");
      return 300;
    default:
      break;
  }
  if (!fails_one_pair(e)) throw;
  const ItemFailure f = item_failure(e);
  _error_line(t, pair, pair, link.name + ": " + f.text, link.name + ": " + f.detail);
  return std::nullopt;
}

bool SyncService::_sign_out(const std::shared_ptr<FilesAPI>& client) {
  {
    std::lock_guard g(m_);
    if (api_ != client) return false;  // a newer sign-in, or a sign-out, came meanwhile
    api_.reset();                      // the tree stays until apply_settings
  }
  return client->token && cfg.clear_token_if(*client->token);
}

void SyncService::_error_line(Tally& t, const std::string& log_key,
                              const std::optional<std::string>& pair, const std::string& line,
                              const std::string& detail) {
  t.errors.push_back(utf8_repair(line));
  t.logged.insert(log_key);
  auto it = logged_.find(log_key);
  if (it != logged_.end() && it->second == detail) return;  // logged in an earlier round
  state_->log(pair, "error", "", detail);
  logged_[log_key] = detail;
}

}  // namespace qvn
