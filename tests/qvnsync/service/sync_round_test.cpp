// The sync service's round, its controls and the weekly pause window, on
// the test's thread in virtual time: the stand-in serves the tree over
// loopback, the runs of the pairs are scripted.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/sides/names.h"
#include "service_harness.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace qvn::test {
namespace {

using Fault = FakeFiles::Fault;
using Strings = std::vector<std::string>;

// The status after the server refused the token. Later rounds, which have no client any more, say
// "Not signed in" instead.
const char* const SIGNED_OUT = "Signed out - this computer was removed from Quilvane Files";

// The error rows of the activity log, oldest first.
Strings error_rows(State& st) {
  // The log hands out its newest row first, so each row is put in front of those already taken. A
  // row without a detail counts as an empty text.
  Strings out;
  for (const auto& r : st.recent(-1))
    if (r.kind == "error") out.insert(out.begin(), r.detail.value_or(""));
  return out;
}

// Builds a script that throws a copy of the given error at each run. Being a template keeps the
// error's own type, so the service's handlers see an ApiError or a MassDelete and not a sliced
// base class.
template <class E>
ServiceHarness::Script fails_with(E e) {
  return [e](const PairJob&) -> Report { throw e; };
}

// A report with at least one upload counts as a change, which is what makes a round send "changes"
// and come back after 1 s.
Report changed(int n) {
  Report r;
  r.uploaded = n;
  return r;
}

// One row of the table below. After setup a single round must return the given wait and leave
// exactly these statuses, events and pair runs. A setup may run a round of its own if it clears
// the records afterwards; check comes last and may run more rounds.
struct RoundCase {
  const char* name;
  std::function<void(ServiceHarness&)> setup;
  // Seconds until the next round, as _round returns them.
  double wait;
  Statuses statuses;
  Strings events;
  Strings ran;
  std::function<void(ServiceHarness&)> check = {};
};

// Early rows also set up the conditions of later exits, so the table pins the order of the checks:
// client, pause, schedule, enabled links, refresh of the tree, and then the pairs. Moving one of
// them would change a status or a wait here.
TEST(SyncRound, ChecksStatusesEventsAndWaitsInTheirOrder) {
  const RoundCase cases[] = {
      {"no client comes before everything",
       [](ServiceHarness& h) {
         h.set_links({h.link("a", "nas")});
         h.svc->set_paused(true);
         // The end minute itself is no longer paused, so this window leaves out 23:59 alone. The
         // fake clock begins at 22:13, well inside it.
         h.cfg.set("schedule", {{"enabled", true}, {"days", {0, 1, 2, 3, 4, 5, 6}},
                                {"start", "00:00"}, {"end", "23:59"}});
       },
       300, {{"signin", "Not signed in"}}, {}, {},
       [](ServiceHarness& h) { EXPECT_EQ(h.files.request_count(), 0u); }},
      {"paused comes before the schedule",
       [](ServiceHarness& h) {
         h.sign_in();
         h.set_links({h.link("a")});
         h.svc->set_paused(true);
         h.cfg.set("schedule", {{"enabled", true}, {"days", {0, 1, 2, 3, 4, 5, 6}},
                                {"start", "00:00"}, {"end", "23:59"}});
       },
       3600, {{"paused", "Paused"}}, {}, {}},
      {"the schedule comes before the links",
       [](ServiceHarness& h) {
         h.sign_in();
         h.cfg.set("schedule", {{"enabled", true}, {"days", {0, 1, 2, 3, 4, 5, 6}},
                                {"start", "00:00"}, {"end", "23:59"}});
       },
       60, {{"paused", "Paused by schedule"}}, {}, {}},
      {"no enabled link",
       [](ServiceHarness& h) {
         h.sign_in();
         // Three records that are not enabled: one says false, one lacks the field, and one holds
         // the text "true", which is not taken for a yes. The list is not empty, yet the round
         // stops before it asks the server for the tree.
         Json off = h.link("a"), unset = h.link("b"), text = h.link("c");
         off["enabled"] = false;
         unset.erase("enabled");
         text["enabled"] = "true";
         h.set_links({off, unset, text});
       },
       300, {{"idle", "No folders yet - add one"}}, {}, {},
       [](ServiceHarness& h) { EXPECT_TRUE(h.files.requests("tree").empty()); }},
      {"a service error at the refresh runs nothing, not even a NAS pair",
       [](ServiceHarness& h) {
         h.sign_in();
         h.set_links({h.link("a", "nas")});
         // A NAS pair needs nothing from the cloud, but the refresh comes before the pairs and its
         // failure ends the round. The server's own message goes into the status.
         h.files.fault("tree", Fault::error(503, "error", "Down for maintenance."));
       },
       60, {{"offline", "Offline - Down for maintenance."}}, {}, {}},
      {"an answer cut short at the refresh is offline too",
       [](ServiceHarness& h) {
         h.sign_in();
         h.set_links({h.link("a")});
         h.files.fault("tree", Fault::cut(5));
       },
       60,
       {{"offline",
         "Offline - The connection to the server broke off (BodyCutShort); will retry."}},
       {}, {}},
      {"a refused token at the refresh signs out",
       [](ServiceHarness& h) {
         // The token is revoked after the client was made with it, so the refusal first shows when
         // the round refreshes the tree.
         h.files.revoke_token(h.sign_in());
         h.set_links({h.link("a")});
       },
       300, {{"signin", SIGNED_OUT}}, {"signed_out"}, {},
       [](ServiceHarness& h) {
         // Token and client are both gone, so the round that follows takes the very first exit and
         // never reaches the server.
         EXPECT_EQ(h.cfg.get_token(), std::nullopt);
         EXPECT_EQ(h.svc->api(), nullptr);
         EXPECT_EQ(h.svc->_round(), 300);  // the next round: not signed in
         EXPECT_EQ(h.rec.statuses().back(), (std::pair<std::string, std::string>{"signin", "Not signed in"}));
       }},
      {"both sides run, cloud first; nothing changed waits the interval",
       [](ServiceHarness& h) {
         h.sign_in();
         h.cfg.set("interval", 45);
         // A link with target "both" makes two pairs, and each of them sends its own "Syncing"
         // status.
         h.set_links({h.link("a", "both")});
       },
       45, {{"syncing", "Syncing a\u2026"}, {"syncing", "Syncing a\u2026"}, {"ok", "Up to date"}},
       {}, {"a:cloud", "a:nas"}},
      {"a change sends one event and waits 1 s",
       [](ServiceHarness& h) {
         h.sign_in();
         h.set_links({h.link("a"), h.link("b")});
         // Only one of the two pairs changes something. That is enough for the single event and
         // for the 1 s wait in place of the interval.
         h.script["a:cloud"] = [](const PairJob&) { return changed(1); };
       },
       1, {{"syncing", "Syncing a\u2026"}, {"syncing", "Syncing b\u2026"}, {"ok", "Up to date"}},
       {"changes"}, {"a:cloud", "b:cloud"}},
      {"service, connection and disk errors fail only their pair",
       [](ServiceHarness& h) {
         h.sign_in();
         h.set_links({h.link("a"), h.link("b"), h.link("c", "nas"), h.link("d")});
         // Three pairs throw and the fourth returns normally with one error in its report: 3 + 1
         // gives the four problems of the status. The reported error is counted, but the round
         // writes no activity row for it, so check expects three rows.
         h.script["a:cloud"] = fails_with(ApiError(507, "quota", "Your storage is full."));
         h.script["b:cloud"] = fails_with(BodyCutShort("cut"));
         h.script["c:nas"] = fails_with(os_error(EIO, "cannot read /x"));
         h.script["d:cloud"] = [](const PairJob&) {
           Report r;
           r.errors = {"f.txt: locked"};
           return r;
         };
       },
       30,
       {{"syncing", "Syncing a\u2026"},
        {"syncing", "Syncing b\u2026"},
        {"syncing", "Syncing c\u2026"},
        {"syncing", "Syncing d\u2026"},
        {"error", "4 problem(s) - see Activity"}},
       {}, {"a:cloud", "b:cloud", "c:nas", "d:cloud"},
       [](ServiceHarness& h) {
         const Strings rows{"a: Your storage is full.",
                            "b: The connection to the server broke off (BodyCutShort); will retry.",
                            "c: cannot read /x: Input/output error"};
         EXPECT_EQ(error_rows(h.svc->state()), rows);
         // The scripts are still in place, so this round fails in the same ways.
         h.svc->_round();  // the same lines again are not logged again
         EXPECT_EQ(error_rows(h.svc->state()), rows);
       }},
      {"a refused token during a run signs out without a status",
       [](ServiceHarness& h) {
         h.sign_in();
         h.set_links({h.link("a"), h.link("b")});
         // A refusal leaves the round at once: the second link never runs and no closing status
         // follows. The window learns of it from the event.
         h.script["a:cloud"] = fails_with(AuthError(401, "auth", "Please sign in again."));
       },
       300, {{"syncing", "Syncing a\u2026"}}, {"signed_out"}, {"a:cloud"},
       [](ServiceHarness& h) {
         EXPECT_EQ(h.cfg.get_token(), std::nullopt);
         EXPECT_EQ(h.svc->api(), nullptr);
       }},
      {"an interrupted run ends the round",
       [](ServiceHarness& h) {
         h.sign_in();
         h.set_links({h.link("a"), h.link("b")});
         // An interruption is no problem to report: there is no error status and no event, just a
         // new round after 1 s.
         h.script["a:cloud"] = fails_with(Interrupted());
       },
       1, {{"syncing", "Syncing a\u2026"}}, {}, {"a:cloud"}},
      {"a pause during the round ends it before the next pair",
       [](ServiceHarness& h) {
         h.sign_in();
         h.set_links({h.link("a", "both")});
         // The pause comes from inside the run. That run still finishes and its change is
         // announced, but the NAS side is not started, and the "Paused" status is left to the next
         // round.
         h.script["a:cloud"] = [&h](const PairJob&) {
           h.svc->set_paused(true);
           return changed(1);
         };
       },
       1, {{"syncing", "Syncing a\u2026"}}, {"changes"}, {"a:cloud"}},
      {"a mass deletion holds its pair and the round goes on",
       [](ServiceHarness& h) {
         h.sign_in();
         h.set_links({h.link("a", "both")});
         // The second list comes back as held.there, with its spelling kept. The third holds the
         // lower-case keys, the form an approval hands to the run.
         h.script["a:cloud"] = fails_with(MassDelete({"x.txt"}, {"Y.txt"}, {"x.txt", "y.txt"}));
       },
       30,
       {{"syncing", "Syncing a\u2026"},
        {"syncing", "Syncing a\u2026"},
        {"attention", "Waiting for you - a lot of files would be deleted"}},
       {"mass_delete"}, {"a:cloud", "a:nas"},
       [](ServiceHarness& h) {
         EXPECT_EQ(h.svc->pending_keys(), Strings{"a:cloud"});
         // Kept in a local variable because the pointer taken below points into it.
         const auto payloads = h.rec.payloads();
         const auto* held = std::get_if<HeldDeletion>(&payloads.at(0));
         ASSERT_NE(held, nullptr);
         EXPECT_EQ(held->pair, "a:cloud");
         // The event carries the whole link record, not just the pair's key.
         EXPECT_EQ(held->link, h.link("a", "both"));
         EXPECT_EQ(held->held.there, Strings{"Y.txt"});
       }},
      {"a held pair is skipped, and attention wins over errors",
       [](ServiceHarness& h) {
         h.sign_in();
         h.set_links({h.link("a", "both")});
         h.script["a:cloud"] = fails_with(MassDelete({"x.txt"}, {}, {"x.txt"}));
         h.script["a:nas"] = [](const PairJob&) {
           Report r;
           r.errors = {"f.txt: locked"};
           return r;
         };
         // This round creates the hold. The clear after it empties the recorders but neither the
         // service's hold nor the scripts, so the table sees the second round alone.
         h.svc->_round();
         h.clear();
       },
       30,
       {{"syncing", "Syncing a\u2026"},
        {"attention", "Waiting for you - a lot of files would be deleted"}},
       {}, {"a:nas"}},
      {"a bad link record fails only itself",
       [](ServiceHarness& h) {
         h.sign_in();
         Json relative = h.link("x"), mode = h.link("m"), target = h.link("t"),
              rid = h.link("r"), no_nas = h.link("n", "both");
         relative["local"] = "rel/x";
         mode["mode"] = "mirror";
         target["target"] = "ftp";
         rid["remote_folder_id"] = 1.5;
         no_nas["nas_path"] = "";
         // Six problems from seven entries. The number 42 is no record and has no name, so it is
         // told by its place, "Link 1". Four more records fail before any run. The link n fails
         // only on its NAS side: its cloud pair has all it needs and runs first.
         h.set_links({42, relative, mode, target, rid, no_nas, h.link("ok")});
       },
       30,
       {{"syncing", "Syncing n\u2026"},
        {"syncing", "Syncing ok\u2026"},
        {"error", "6 problem(s) - see Activity"}},
       {}, {"n:cloud", "ok:cloud"},
       [](ServiceHarness& h) {
         EXPECT_EQ(error_rows(h.svc->state()),
                   (Strings{"Link 1: its settings can't be read.",
                            "x: the folder \"rel/x\" is not a full path.",
                            "m: unknown sync mode \"mirror\".",
                            "t: unknown target \"ftp\".",
                            "r: the cloud folder's id 1.5 is not valid.",
                            "n: no NAS folder is set."}));
       }},
      {"a record whose id an earlier record holds fails alone, the first one runs",
       [](ServiceHarness& h) {
         h.sign_in();
         // The copy keeps b's folders and takes the id "a". Its error row still begins with "b",
         // since the name shown comes from the local folder and not from the id.
         Json again = h.link("b"), off = h.link("c"), after_off = h.link("d");
         again["id"] = "a";
         off["enabled"] = false;
         after_off["id"] = "c";  // the earlier record is off, but holds the pair
         h.set_links({h.link("a"), again, off, after_off, h.link("ok")});
       },
       30,
       {{"syncing", "Syncing a\u2026"},
        {"syncing", "Syncing ok\u2026"},
        {"error", "2 problem(s) - see Activity"}},
       {}, {"a:cloud", "ok:cloud"},
       [](ServiceHarness& h) {
         EXPECT_EQ(error_rows(h.svc->state()),
                   (Strings{"b: a link with this id is already in the list.",
                            "d: a link with this id is already in the list."}));
       }},
  };
  // Each row gets its own clock, data folder and service, so holds, tokens and log rows can't leak
  // from one row into the next. The clock is declared first because the harness keeps a reference
  // to it.
  for (const RoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ServiceHarness h(clock);
    c.setup(h);
    EXPECT_EQ(h.svc->_round(), c.wait);
    EXPECT_EQ(h.rec.statuses(), c.statuses);
    EXPECT_EQ(h.rec.events(), c.events);
    EXPECT_EQ(h.ran_pairs(), c.ran);
    // Last on purpose: a check may run further rounds, which would add to the records compared
    // above.
    if (c.check) c.check(h);
  }
}

TEST(SyncRound, LastWarningsAreDistinctSortedValidTextsOfTheLastFinishedRound) {
  FakeClock clock;
  ServiceHarness h(clock);
  h.sign_in();
  h.set_links({h.link("a", "both")});
  // The list is copied into the script, which outlives this call.
  auto warn = [](Strings w) {
    return [w](const PairJob&) {
      Report r;
      r.warnings = w;
      return r;
    };
  };
  // The byte \xff is not valid UTF-8 and comes out as the replacement character, bytes EF BF BD.
  // The two sides give five texts in all; without the repeats three are left, sorted as "0", "a"
  // with the replacement, "b".
  h.script["a:cloud"] = warn({"b", "a\xff", "b"});
  h.script["a:nas"] = warn({"a\xff", "0"});
  h.svc->_round();
  EXPECT_EQ(h.svc->last_warnings(), (Strings{"0", "a\xef\xbf\xbd", "b"}));
  h.svc->set_paused(true);  // a round that returns early leaves them
  h.svc->_round();
  EXPECT_EQ(h.svc->last_warnings(), (Strings{"0", "a\xef\xbf\xbd", "b"}));
}

// "Yes" approves exactly the held deletions for the pair's runs until one
// of them returns; a run ended by an error keeps the approval.
TEST(SyncRound, ApprovalLastsUntilARunOfThePairReturns) {
  FakeClock clock;
  ServiceHarness h(clock);
  h.sign_in();
  h.set_links({h.link("a")});
  // The key in the third list is what the approved run must receive below, in place of the path as
  // it is spelled.
  h.script["a:cloud"] = fails_with(MassDelete({"Docs/X.txt"}, {}, {"docs/x.txt"}));
  h.svc->_round();
  h.svc->approve("a:cloud", true);
  // The answer ends the hold at once, before a round has run.
  EXPECT_TRUE(h.svc->pending_keys().empty());
  h.svc->approve("a:cloud", false);  // a second answer changes nothing

  // The steps build on each other: all four use the same service and the one "yes" given above.
  // Two runs ended by errors leave it in force, the first run that returns uses it up, and the run
  // after that gets none.
  struct Step {
    const char* what;
    ServiceHarness::Script outcome;
    bool approved;  // what the run was given
  } steps[] = {
      {"interrupted", fails_with(Interrupted()), true},
      {"failed", fails_with(ApiError(507, "quota", "Full.")), true},
      {"returned", [](const PairJob&) { return Report{}; }, true},
      {"after it returned", [](const PairJob&) { return Report{}; }, false},
  };
  for (const Step& s : steps) {
    h.script["a:cloud"] = s.outcome;
    // Empties the records only. The approval lives in the service, so it stays, and the list read
    // below holds this step's run alone.
    h.clear();
    h.svc->_round();
    auto given = h.approvals_given();
    ASSERT_EQ(given.size(), 1u) << s.what;
    EXPECT_EQ(given[0].approve_deletes, s.approved) << s.what;
    if (s.approved) {
      EXPECT_EQ(given[0].keys, (std::unordered_set<std::string>{"docs/x.txt"}));
    }
  }
}

TEST(SyncRound, NoToAHeldDeletionDropsExactlyTheListedBaseRows) {
  FakeClock clock;
  ServiceHarness h(clock);
  h.sign_in();
  h.set_links({h.link("a")});
  State& st = h.svc->state();
  for (const char* p : {"Docs/Plan.txt", "gone.txt", "kept.txt"})
    st.set_base("a:cloud", key(p), p, std::string(64, 'a'), 1);
  // The same key under another pair. It has to survive, which shows that the drop is limited to
  // the pair that was answered.
  st.set_base("b:cloud", "gone.txt", "gone.txt", std::string(64, 'a'), 1);
  // Both lists count for the drop, and their spelling differs from the stored rows: "GONE.txt"
  // must find "gone.txt". Rows are therefore matched by key and not by the path as written.
  h.script["a:cloud"] = fails_with(MassDelete({"docs/plan.txt"}, {"GONE.txt"}));
  h.svc->_round();
  h.svc->approve("a:cloud", false);
  // The window's call only hands the answer over: the rows stay, and so
  // does the hold, until the sync thread's next round drops them.
  EXPECT_TRUE(h.svc->pending_keys().empty());
  EXPECT_EQ(st.base("a:cloud").size(), 3u);
  h.svc->approve("a:cloud", true);  // a second answer changes nothing
  h.clear();
  // Without its script the pair returns an empty report; otherwise the run would raise the same
  // deletion again and the pair would be held once more.
  h.script.clear();
  h.svc->_round();  // the rows go, then the pair runs again, without an approval
  EXPECT_EQ(st.base("a:cloud").size(), 1u);
  EXPECT_TRUE(st.base("a:cloud").count("kept.txt"));
  EXPECT_EQ(st.base("b:cloud").size(), 1u);
  ASSERT_EQ(h.approvals_given().size(), 1u);
  EXPECT_FALSE(h.approvals_given()[0].approve_deletes);
  EXPECT_EQ(h.rec.statuses().back(), (std::pair<std::string, std::string>{"ok", "Up to date"}));
}

// The refused rows go all at once or not at all: a drop that fails part-way
// (here a trigger refuses one row, as a full disk or a kill would end it)
// leaves every row and the hold, and the next round drops them all.
TEST(SyncRound, ADropThatFailsPartWayLeavesThePairHeldWithAllItsRows) {
  FakeClock clock;
  ServiceHarness h(clock);
  h.sign_in();
  h.set_links({h.link("a")});
  State& st = h.svc->state();
  std::vector<std::string> keys;
  // Fifty rows with the refused one, f30.txt, among them, so a drop that went row by row could
  // delete some before it fails.
  for (int i = 0; i < 50; ++i) {
    keys.push_back("f" + std::to_string(i) + ".txt");
    st.set_base("a:cloud", keys.back(), keys.back(), std::string(64, 'a'), 1);
  }
  h.script["a:cloud"] = fails_with(MassDelete({}, keys, keys));
  h.svc->_round();
  // From here on a run of the pair would succeed, so an empty list of runs after the failed drop
  // means that the pair was kept back.
  h.script.clear();
  h.svc->approve("a:cloud", false);

  sqlite3* raw = nullptr;
  // A second connection to the service's own database. A trigger belongs to the database file, so
  // deletes made over the service's connection meet it as well.
  ASSERT_EQ(sqlite3_open(utf8_of(h.tmp / "data/state.db").c_str(), &raw), SQLITE_OK);
  auto exec = [&](const char* sql) { EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  // RAISE(ABORT) undoes the statement that met it but leaves the transaction open. Deletes made by
  // earlier statements come back only when the whole transaction is rolled back.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON base WHEN old.key = 'f30.txt' "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  h.clear();
  EXPECT_THROW(h.svc->_round(), DbError);  // the loop reports it and tries again
  EXPECT_EQ(st.base("a:cloud").size(), 50u);
  EXPECT_TRUE(h.ran_pairs().empty());
  exec("DROP TRIGGER refuse");
  sqlite3_close(raw);
  // The "no" is not given again: the answer outlived the failed round, and the same answer now
  // drops the rows and lets the pair run.
  h.svc->_round();
  EXPECT_TRUE(st.base("a:cloud").empty());
  EXPECT_EQ(h.ran_pairs(), (Strings{"a:cloud"}));
}

// Rows a run of the old NAS folder wrote after the window forgot them must
// not meet the new folder: there they would read as deletions made on the
// NAS, and the next run would delete the files here.
TEST(SyncRound, ANasPairWhoseFolderChangedStartsFromNoBase) {
  FakeClock clock;
  ServiceHarness h(clock);
  h.sign_in();
  Json rec = h.link("a", "nas");
  h.set_links({rec});
  State& st = h.svc->state();
  std::vector<std::size_t> seen;  // base rows each run started with
  // Counts the rows at the moment the run starts, after the round has made its own decision about
  // them.
  h.script["a:nas"] = [&](const PairJob& j) {
    seen.push_back(j.state.base(j.pair).size());
    return Report{};
  };
  st.set_base("a:nas", "x.txt", "x.txt", std::string(64, 'a'), 1);
  h.svc->_round();  // the first run here keeps what it finds
  // A row of a pair that has no link here, to show that the change of folder clears a:nas alone.
  st.set_base("b:nas", "y.txt", "y.txt", std::string(64, 'a'), 1);
  h.svc->_round();  // the same folder again
  rec["nas_path"] = (h.tmp / "elsewhere").string();
  h.set_links({rec});
  h.svc->_round();  // another folder: the rows left by the old one go
  h.svc->_round();
  // One row for the first run, when no folder was remembered yet, and one for the same folder
  // again. The changed folder drops it to none, and since the script writes no rows it stays at
  // none.
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 1, 0, 0}));
  EXPECT_EQ(st.base("b:nas").size(), 1u);  // other pairs keep theirs
}

// The NAS folder is changed while a run of the old one copies, and the
// program quits before the pair runs again: the run after the start meets
// the new folder without the old folder's rows, so this computer's files
// go there instead of to the Trash.
TEST(SyncRound, ANasFolderChangedDuringARunIsRememberedAcrossARestart) {
  namespace fs = std::filesystem;
  FakeClock clock;
  ServiceHarness h(clock);
  h.sign_in();
  Json rec = h.link("a", "nas");
  const fs::path local = h.tmp / "a", old_nas = h.tmp / "a-nas", new_nas = h.tmp / "new-nas";
  auto put = [](const fs::path& p, const std::string& content) {
    write_file(p, content);  // old enough not to be busy
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  };
  for (int i = 0; i < 5; ++i) put(local / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  fs::create_directories(old_nas);
  put(new_nas / "theirs.txt", "already on the new folder");
  h.set_links({rec});
  int runs = 0;
  // The second run starts with a job made for the old folder. The settings change and the rows are
  // forgotten before run_link_pair begins, so the run goes on with the old folder and records its
  // rows after they were cleared.
  h.script["a:nas"] = [&](const PairJob& j) {
    if (++runs == 2) {
      // The window: another folder, the pair's rows forgotten. The run of
      // the old folder goes on and records what it copies.
      Json moved = rec;
      moved["nas_path"] = new_nas.string();
      h.set_links({moved});
      h.svc->state().forget_link(j.pair);
      put(local / "late.txt", "copied by the old run");
    }
    return run_link_pair(j);
  };
  h.svc->_round();
  ASSERT_EQ(h.svc->state().base("a:nas").size(), 5u);
  h.svc->_round();
  // The window had forgotten the first five rows, so all six were written by this run: f0 to f4
  // and late.txt. Next to the new folder, which holds none of these files, each would look like a
  // deletion made there.
  ASSERT_EQ(h.svc->state().base("a:nas").size(), 6u);  // written back, for the old folder

  // Whatever the old service held in memory is gone now. That the rows belong to the old folder
  // must therefore be known from what was stored on disk.
  h.restart();
  h.svc->_round();
  for (const char* f : {"f0.txt", "f4.txt", "late.txt", "theirs.txt"}) {
    // Checked on both sides: this computer's files must stay and reach the new folder, and
    // theirs.txt must come here. A run with the old rows would have removed the local files
    // instead.
    EXPECT_TRUE(fs::exists(local / f)) << f;
    EXPECT_TRUE(fs::exists(new_nas / f)) << f;
  }
}

// A refusal met with a client that is no longer current leaves a sign-in
// made meanwhile alone: neither its client nor its token is dropped.
TEST(SyncRound, ARefusalSignsOutOnlyTheClientAndTokenItWasMetWith) {
  // Both cases put a new token in the settings while the old client's run is under way. They
  // differ in whether the service has already made a client from it when the refusal arrives.
  struct Case {
    const char* what;
    bool applied;  // the new sign-in reached apply_settings during the run
  } cases[] = {{"new token stored, not applied yet", false}, {"new sign-in applied", true}};
  for (const Case& c : cases) {
    FakeClock clock;
    ServiceHarness h(clock);
    const std::string old_token = h.sign_in();
    h.set_links({h.link("a")});
    std::string fresh;
    h.script["a:cloud"] = [&](const PairJob&) -> Report {
      fresh = h.files.issue_token("ann");
      h.cfg.set_token(fresh);
      if (c.applied) h.svc->apply_settings();
      throw AuthError(401, "auth", "Please sign in again.");
    };
    // The short wait brings the next round soon, instead of the 300 s of a real sign-out.
    EXPECT_EQ(h.svc->_round(), 1) << c.what;
    EXPECT_TRUE(h.rec.events().empty()) << c.what;
    EXPECT_EQ(h.cfg.get_token(), fresh) << c.what;
    // The refused client is dropped in both cases. If the new sign-in was applied, its client is
    // already in place and stays; if not, there is no client for now, but the stored token is
    // still the new one.
    ASSERT_EQ(h.svc->api() != nullptr, c.applied) << c.what;
    if (c.applied) {
      EXPECT_EQ(h.svc->api()->token, fresh);
    }
  }
}

TEST(SyncService, ApplySettingsSetsBothLimitsAndANewClientEachTime) {
  FakeClock clock;
  ServiceHarness h(clock);
  // Only one direction is given; the other one's rate must come out as 0.
  h.cfg.set("speed", {{"up_kbps", 100}});
  h.svc->apply_settings();
  EXPECT_EQ(h.up.rate(), 100 * 1024);
  EXPECT_EQ(h.down.rate(), 0);
  EXPECT_EQ(h.svc->api(), nullptr);  // no token stored
  // A limit that is no number gives 0, and a fraction is cut off: 2.9 becomes 2, so the rate is 2
  // * 1024 = 2048.
  h.cfg.set("speed", {{"up_kbps", "fast"}, {"down_kbps", 2.9}});
  h.sign_in();
  EXPECT_EQ(h.up.rate(), 0);
  EXPECT_EQ(h.down.rate(), 2 * 1024);
  auto first = h.svc->api();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->base, h.files.base_url());
  h.svc->apply_settings();
  // Nothing in the settings has changed, and still a new client is made.
  EXPECT_NE(h.svc->api(), first);
  EXPECT_EQ(h.files.request_count(), 0u);  // nothing was sent
}

TEST(SyncService, ProgressOnlyEverAddsToBytesDone) {
  FakeClock clock;
  ServiceHarness h(clock);
  h.svc->_progress(1000);
  // A negative step is ignored, not subtracted: 1000 + 24 gives the 1024 expected below, where
  // adding the -5 would give 1019.
  h.svc->_progress(-5);
  h.svc->_progress(24);
  EXPECT_EQ(h.svc->bytes_done(), 1024u);
}

// ---- the weekly pause window -------------------------------------------

TEST(SchedulePaused, WindowWithinADayAcrossMidnightAndHandEditedRecords) {
  // Days count from Monday as 0. The start minute is paused and the end minute is not, so 08:00
  // and 16:59 are inside and 17:00 is outside.
  const Json weekdays = {{"enabled", true}, {"days", {0, 1, 2, 3, 4}}, {"start", "08:00"},
                         {"end", "17:00"}};
  // The end lies before the start, so the window wraps round midnight, but both pieces belong to
  // the listed day itself. Friday is paused from 00:00 to 05:59 and again from 22:00; Saturday at
  // 01:00 is not.
  const Json night = {{"enabled", true}, {"days", {4}}, {"start", "22:00"}, {"end", "06:00"}};
  // Takes the record by value and gives back a changed copy, so the rows can share one base. A
  // discarded value, which no normal field holds, means that the field is to be removed.
  auto with = [](Json s, const char* k, Json v) {
    if (v.is_discarded())
      s.erase(k);
    else
      s[k] = std::move(v);
    return s;
  };
  const Json gone = Json(Json::value_t::discarded);
  // A part that can't be read switches the whole window off instead of being guessed at. In "a day
  // out of range" the 7 spoils the list although the 0 beside it would match. Equal start and end
  // make an empty window, not a full day.
  struct Case {
    const char* what;
    Json schedule;
    int weekday;
    const char* hm;
    bool paused;
  } cases[] = {
      {"Monday at the start minute", weekdays, 0, "08:00", true},
      {"Monday before the end minute", weekdays, 0, "16:59", true},
      {"Monday at the end minute", weekdays, 0, "17:00", false},
      {"Monday before the start", weekdays, 0, "07:59", false},
      {"Saturday", weekdays, 5, "12:00", false},
      {"across midnight, Friday late", night, 4, "23:30", true},
      {"across midnight, Friday early", night, 4, "05:00", true},
      {"across midnight, Friday at the end", night, 4, "06:00", false},
      {"across midnight, Saturday early", night, 5, "01:00", false},
      {"start equal to end", with(weekdays, "end", "08:00"), 0, "08:00", false},
      {"no days", with(weekdays, "days", Json::array()), 0, "09:00", false},
      {"Sunday is day 6", with(weekdays, "days", {6}), 6, "09:00", true},
      {"Sunday is not day 0", with(weekdays, "days", {0}), 6, "09:00", false},
      {"not enabled", with(weekdays, "enabled", false), 0, "09:00", false},
      {"enabled as 1", with(weekdays, "enabled", 1), 0, "09:00", true},
      {"days missing", with(weekdays, "days", gone), 0, "09:00", false},
      {"start missing", with(weekdays, "start", gone), 0, "09:00", false},
      {"end missing", with(weekdays, "end", gone), 0, "09:00", false},
      {"enabled alone", Json{{"enabled", true}}, 0, "09:00", false},
      {"days not a list", with(weekdays, "days", 0), 0, "09:00", false},
      {"a day out of range", with(weekdays, "days", {0, 7}), 0, "09:00", false},
      {"start without its zero", with(weekdays, "start", "8:00"), 0, "09:00", false},
      {"end past midnight", with(weekdays, "end", "24:00"), 0, "09:00", false},
      {"start a number", with(weekdays, "start", 800), 0, "09:00", false},
      {"not a record", Json("08:00-17:00"), 0, "09:00", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(schedule_paused(read_schedule(c.schedule), c.weekday, c.hm), c.paused) << c.what;
}

TEST(SchedulePaused, ReadsTheClocksLocalWeekdayAndTime) {
  FakeClock clock;  // 2023-11-14 22:13:20 UTC, a Tuesday
  ServiceHarness h(clock);
  // Day 1 is Tuesday, and 22:13 lies between the two times.
  h.cfg.set("schedule", {{"enabled", true}, {"days", {1}}, {"start", "22:00"}, {"end", "23:00"}});
  EXPECT_TRUE(h.svc->schedule_paused());
  // Two hours on, both the time and the weekday have moved, so the day must be taken from local
  // time and not from UTC.
  clock.set_local_offset(2 * 3600);  // Wednesday 00:13 here
  EXPECT_FALSE(h.svc->schedule_paused());
  // A window of one minute on Wednesday, day 2. The local time is 00:13:20, and its seconds do not
  // push it out of the minute 00:13.
  h.cfg.set("schedule", {{"enabled", true}, {"days", {2}}, {"start", "00:13"}, {"end", "00:14"}});
  EXPECT_TRUE(h.svc->schedule_paused());
}

}  // namespace
}  // namespace qvn::test
