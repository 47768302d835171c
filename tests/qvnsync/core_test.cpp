#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "qvnsync/core/callbacks.h"
#include "qvnsync/core/entry_path.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/core/event.h"
#include "qvnsync/core/id.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/core/sorted_map.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/platform/fs.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace qvn {
namespace {

TEST(Id, IntegersAndTextsStayApart) {
  EXPECT_NE(Id(5), Id("5"));
  EXPECT_EQ(Id(5), Id(std::int64_t{5}));
  EXPECT_EQ(Id("007"), Id(std::string("007")));
  EXPECT_NE(Id("007"), Id("7"));
  std::unordered_set<Id> set{Id(5), Id("5"), Id(5)};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_LT(Id(99), Id("1"));  // integers order before texts
}

TEST(Id, JsonRoundTripKeepsKindAndValue) {
  for (const Json& j : {Json(7), Json("abc"), Json("007"), Json("12"),
                        Json(-3), Json(INT64_MAX)}) {
    Id id = j.get<Id>();
    EXPECT_EQ(Json(id), j) << j.dump();
    EXPECT_EQ(Json(id).dump(), j.dump());
  }
  EXPECT_EQ(Id(12).to_query(), "12");
  EXPECT_EQ(Id("a b").to_query(), "a b");
  EXPECT_EQ(Id::opt_from_json(Json(nullptr)), std::nullopt);
  EXPECT_EQ(id_json(std::nullopt), Json(nullptr));
  for (const Json& bad : {Json(1.5), Json(true), Json::array(), Json::object(),
                          Json(std::uint64_t{1} << 63)})
    EXPECT_THROW(Id::from_json(bad), std::invalid_argument) << bad.dump();
}

TEST(Id, CopiesOwnTheirTextAndKeepTheirKind) {
  Id text("abc"), number(7);
  Id copy = text;
  copy = Id("other");
  EXPECT_EQ(text, Id("abc"));  // the copy did not share the original's text
  Id moved = std::move(copy);
  EXPECT_EQ(moved, Id("other"));
  copy = number;
  EXPECT_TRUE(copy.is_int());
  EXPECT_EQ(copy.as_int(), 7);
  copy = text;
  copy = copy;  // NOLINT: assigning to itself keeps the value
  EXPECT_EQ(copy.as_text(), "abc");
  EXPECT_THROW((void)copy.as_int(), std::bad_variant_access);
  EXPECT_LT(Id("abc"), Id("abd"));
  EXPECT_LT(Id(-1), Id(0));
}

// The ids at the edges of what fits in the word itself, and beyond, in
// their order: every pair compares, hashes and round-trips as its values.
TEST(Id, EdgesOfTheInlineRangeKeepValueKindAndOrder) {
  constexpr std::int64_t k62 = std::int64_t{1} << 62;
  const std::vector<Id> ordered{
      Id(INT64_MIN), Id(INT64_MIN + 1), Id(-k62 - 1), Id(-k62), Id(-k62 + 1), Id(-1), Id(0),
      Id(1),         Id(5),             Id(k62 - 1),  Id(k62),  Id(k62 + 1),  Id(INT64_MAX),
      Id(""),        Id("-1"),          Id("0"),      Id("5"),  Id("caf\xC3\xA9"), Id(std::string(300, 'x'))};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Id& a = ordered[i];
    SCOPED_TRACE(a.debug());
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(a == ordered[j], i == j) << ordered[j].debug();
      EXPECT_EQ(a <=> ordered[j], i <=> j) << ordered[j].debug();
    }
    const Id copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_EQ(copy.hash(), a.hash());
    EXPECT_EQ(Id::from_json(a.to_json()), a);
    EXPECT_EQ(a.to_json().dump(), a.is_int() ? std::to_string(a.as_int()) : Json(a.as_text()).dump());
    Id from = copy, to("held before");
    to = std::move(from);
    EXPECT_EQ(to, a);
    from = to;  // a moved-from id takes a new value
    EXPECT_EQ(from, a);
    Id kept = a;
    kept = std::move(kept);  // NOLINT: moving into itself keeps the value
    EXPECT_EQ(kept, a);
  }
  EXPECT_EQ(Id(INT64_MIN).as_int(), INT64_MIN);
  EXPECT_EQ(Id(k62).as_int(), k62);
  EXPECT_EQ(Id(-k62 - 1).to_query(), std::to_string(-k62 - 1));
  EXPECT_EQ(Json(Id(INT64_MAX)), Json(INT64_MAX));
  EXPECT_EQ(sizeof(Id), 8u);
}

// The id or none of the scan entries and base rows: each step from none
// to an id and back reads as std::optional<Id> does.
TEST(OptionalId, NoneAndSomeReadAsStdOptional) {
  OptionalId x;
  EXPECT_FALSE(x);
  EXPECT_EQ(x, std::nullopt);
  EXPECT_EQ(std::optional<Id>(x), std::nullopt);
  EXPECT_THROW((void)x.value(), std::bad_optional_access);
  for (const Id& id : {Id(0), Id(-1), Id(INT64_MIN), Id(""), Id("5")}) {
    SCOPED_TRACE(id.debug());
    x = id;
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(*x, id);
    EXPECT_EQ(x, id);
    EXPECT_EQ(x, std::optional<Id>(id));
    EXPECT_NE(x, std::nullopt);
    EXPECT_EQ(x->is_text(), id.is_text());
    const std::optional<Id> back = x;
    EXPECT_EQ(back, id);
    OptionalId copy = x;
    EXPECT_EQ(copy, x);
    OptionalId moved = std::move(copy);
    EXPECT_EQ(moved, x);
    x = std::nullopt;
    EXPECT_FALSE(x);
    EXPECT_NE(x, moved);
    EXPECT_EQ(x.value_or(Id(7)), Id(7));
    x = std::optional<Id>(id);
    EXPECT_EQ(x, id);
    x = std::optional<Id>();
    EXPECT_EQ(x, std::nullopt);
  }
  // An id of 0 is an id, not none; and 5 is not "5" here either.
  EXPECT_NE(OptionalId(Id(0)), OptionalId());
  EXPECT_NE(OptionalId(5), OptionalId("5"));
  EXPECT_EQ(sizeof(OptionalId), 8u);
}

// Against std::map as the model: any order of inserts and erases leaves
// the same rows in the same order.
TEST(SortedMap, BehavesAsAnOrderedMapWhateverTheOrderOfInserts) {
  std::mt19937 rnd(7);
  SortedMap<int> m;
  std::map<std::string, int> model;
  for (int i = 0; i < 2000; ++i) {
    std::string k = "k" + std::to_string(rnd() % 500);
    switch (rnd() % 4) {
      case 0: EXPECT_EQ(m.emplace(k, i).second, model.emplace(k, i).second); break;
      case 1: m.insert_or_assign(k, i), model.insert_or_assign(k, i); break;
      case 2: EXPECT_EQ(m.erase(k), model.erase(k)); break;
      case 3: m[k] += 1, model[k] += 1; break;
    }
  }
  auto same = [](const SortedMap<int>& a, const std::map<std::string, int>& b) {
    return std::vector<std::pair<std::string, int>>(a.begin(), a.end()) ==
           std::vector<std::pair<std::string, int>>(b.begin(), b.end());
  };
  EXPECT_TRUE(same(m, model));
  for (const auto& [k, v] : model) EXPECT_EQ(m.at(k), v);
  EXPECT_EQ(m.get("absent"), nullptr);
  EXPECT_THROW((void)m.at("absent"), std::out_of_range);
}

// Keys are views into the map's own store: a copy, an assignment or a
// move must leave keys that outlive the map they came from.
TEST(SortedMap, KeysOutliveTheMapTheyCameFrom) {
  SortedMap<int> kept;
  std::optional<SortedMap<int>> copy, moved;
  {
    SortedMap<int> m;
    for (int i = 0; i < 5000; ++i) m.emplace("a long key, longer than any short string " + std::to_string(i), i);
    copy.emplace(m);
    kept = *copy;
    SortedMap<int> source(m);
    moved.emplace(std::move(source));
    moved->emplace("zz", 1);  // a moved map goes on growing in its own store
    m.emplace("after", 0);
  }
  EXPECT_EQ(kept.size(), 5000u);
  EXPECT_EQ(kept.at("a long key, longer than any short string 4999"), 4999);
  EXPECT_EQ(copy->size(), 5000u);
  EXPECT_EQ(moved->size(), 5001u);
  EXPECT_EQ(std::prev(moved->end())->first, "zz");
  EXPECT_EQ(moved->at("a long key, longer than any short string 0"), 0);
}

// An entry's path lies in its map's store: one built from a temporary
// never dangles, a copy of the map or of an entry outlives the map, and a
// path that is its key byte for byte is the key's own bytes.
TEST(SortedMap, PathsOfEntriesLiveInTheMapAndCopiesOutliveIt) {
  struct Row {
    EntryPath path;
    int n = 0;
  };
  const auto long_path = [](int i) { return "Folder/A long name, longer than any short string " + std::to_string(i); };
  std::optional<Row> taken;
  std::optional<SortedMap<Row>> kept, built;
  {
    SortedMap<Row> m;
    for (int i = 0; i < 3000; ++i) {
      Row row{long_path(i), i};  // owns its copy of the temporary
      m.insert_or_assign("k" + std::to_string(i), row);
    }
    m.insert_or_assign("k7", Row{std::string("Replaced"), 7});
    m["k8"].path = long_path(8) + " again";  // an entry changed in place owns its path
    m.emplace("same", Row{"same", 1});
    const auto same = m.find("same");
    EXPECT_EQ(same->second.path.data(), same->first.data());  // no second copy
    EXPECT_TRUE(m.at("k1").path != m.at("k2").path);

    std::vector<std::pair<std::string, Row>> rows;
    for (int i : {2, 1, 2}) rows.emplace_back("r" + std::to_string(i), Row{long_path(i * 10), i});
    built.emplace(SortedMap<Row>::from(std::move(rows)));
    taken = m.at("k42");
    kept.emplace(m);
    m.insert_or_assign("k42", Row{"gone with the map", 0});
  }
  EXPECT_EQ(taken->path, long_path(42));
  ASSERT_EQ(kept->size(), 3001u);
  for (int i : {0, 1, 2999}) EXPECT_EQ(kept->at("k" + std::to_string(i)).path, long_path(i));
  EXPECT_EQ(kept->at("k7").path, "Replaced");
  EXPECT_EQ(kept->at("k8").path, long_path(8) + " again");
  EXPECT_EQ(kept->find("same")->second.path.data(), kept->find("same")->first.data());
  ASSERT_EQ(built->size(), 2u);
  EXPECT_EQ(built->at("r1").path, long_path(10));
  EXPECT_EQ(built->at("r2").path, long_path(20));
}

// A key lies after its length, which takes more bytes as the key grows: a
// key on either side of each step reads back whole and in byte order, in
// the map, in a copy of it and in one built from rows.
TEST(SortedMap, KeysOfEveryLengthReadBackWholeAndInOrder) {
  std::vector<std::string> keys;
  for (std::size_t n : {1, 127, 128, 129, 16383, 16384, 70000})
    for (char c : {'b', 'a'}) keys.emplace_back(n, c);
  keys.emplace_back();
  SortedMap<std::size_t> m;
  std::vector<std::pair<std::string, std::size_t>> rows;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    m.emplace(keys[i], i);
    rows.emplace_back(keys[i], i);
  }
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  const SortedMap<std::size_t> copy(m);
  for (const SortedMap<std::size_t>* map : {static_cast<const SortedMap<std::size_t>*>(&m), &copy}) {
    std::vector<std::string> got;
    for (const auto& [k, i] : *map) {
      EXPECT_EQ(k, keys[i]);
      EXPECT_EQ(k.size(), keys[i].size());
      got.emplace_back(k);
    }
    EXPECT_EQ(got, sorted);
  }
  const auto built = SortedMap<std::size_t>::from(std::move(rows));
  EXPECT_TRUE(std::equal(built.begin(), built.end(), m.begin(), m.end()));
  EXPECT_EQ(m.at(std::string(70000, 'a')), m.size() - 2);
  EXPECT_TRUE(m.begin()->first.empty());
}

TEST(SortedMap, RowsInAnyOrderKeepTheLastOfEachKey) {
  auto m = SortedMap<int>::from({{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"a", 5}});
  std::vector<std::pair<std::string, int>> rows(m.begin(), m.end());
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, int>>{{"a", 5}, {"b", 3}, {"c", 4}}));
  // Keys compare as bytes, as the database orders them.
  auto bytes = SortedMap<int>::from({{"\xC3\xA9", 1}, {"z", 2}, {"Z", 3}});
  EXPECT_EQ(bytes.begin()->first, "Z");
  EXPECT_EQ(std::prev(bytes.end())->first, "\xC3\xA9");
}

TEST(Id, DebugNeverThrows) {
  EXPECT_EQ(Id(5).debug(), "5");
  EXPECT_EQ(Id("5").debug(), "\"5\"");
  EXPECT_EQ(Id("caf\xE9").debug(), "\"caf\xEF\xBF\xBD\"");  // the bad byte as U+FFFD
}

TEST(Json, OutsideTextIsRefusedBeyondTheDepthLimit) {
  auto nested = [](int depth, const std::string& open, const std::string& close,
                   const std::string& inside = "") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inside;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH, "[", "]")).is_discarded());
  EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH + 1, "[", "]")).is_discarded());
  EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH, "{\"a\":", "}", "1")).is_discarded());
  EXPECT_TRUE(parse_json(nested(60000, "{\"a\":", "}", "1")).is_discarded());
  EXPECT_TRUE(parse_json("{\"x\":" + nested(60000, "[", "]") + "}").is_discarded());
  // Brackets inside texts are no nesting.
  Json j = parse_json("{\"x\":\"" + std::string(60000, '[') + "\\\"[\"}");
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["x"].get<std::string>().size(), 60002u);
  EXPECT_TRUE(parse_json("{\"a\":").is_discarded());
  EXPECT_TRUE(parse_json("").is_discarded());
}

TEST(Json, BriefFormNeverHoldsAWholeValue) {
  EXPECT_EQ(json_brief(Json(7)), "7");
  EXPECT_EQ(json_brief(Json(nullptr)), "null");
  EXPECT_EQ(json_brief(Json("quota")), "\"quota\"");
  EXPECT_EQ(json_brief(Json(std::string(1000, 'e'))), "\"" + std::string(64, 'e') + "...\"");
  EXPECT_EQ(json_brief(Json::parse("[1,[2,[3]]]")), "[...]");
  EXPECT_EQ(json_brief(Json::parse(R"({"a":{"b":1}})")), "{...}");
  EXPECT_EQ(json_brief(Json("caf\xE9")), "\"caf\xEF\xBF\xBD\"");
}

TEST(Errors, InterruptedIsAnOsErrorSayingStopped) {
  try {
    check_stop([] { return true; });
    FAIL() << "no interruption";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "stopped");
    EXPECT_EQ(e.code(), std::errc::operation_canceled);
    EXPECT_TRUE(is_interrupted(e));
  }
  EXPECT_NO_THROW(check_stop({}));
  EXPECT_NO_THROW(check_stop([] { return false; }));
}

TEST(Errors, ApiErrorCarriesStatusKindAndData) {
  try {
    throw AuthError(401, "auth", "Please sign in again.", Json{{"ok", false}});
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "Please sign in again.");
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.kind, "auth");
    EXPECT_EQ(e.data, (Json{{"ok", false}}));
    EXPECT_TRUE(dynamic_cast<const AuthError*>(&e));
  }
  // Data that is not an object is dropped.
  EXPECT_EQ(ApiError(500, "server", "x", Json::array()).data, Json::object());
  const TransportError& t = TimeoutError("timed out");
  EXPECT_STREQ(t.type_name(), "TimeoutError");
  EXPECT_STREQ(ConnectError("x").type_name(), "ConnectError");
  EXPECT_STREQ(BodyCutShort("x").type_name(), "BodyCutShort");
}

TEST(Errors, KindsRoundTripByNameAndUnknownOnesAreOther) {
  for (ErrorKind k : {ErrorKind::Offline, ErrorKind::Server, ErrorKind::Checksum,
                      ErrorKind::Changed, ErrorKind::Conflict, ErrorKind::Missing,
                      ErrorKind::Quota, ErrorKind::NotEmpty, ErrorKind::NotFound,
                      ErrorKind::Error}) {
    EXPECT_FALSE(kind_text(k).empty());
    EXPECT_EQ(kind_of(kind_text(k)), k) << kind_text(k);
  }
  EXPECT_EQ(ApiError(0, ErrorKind::NotEmpty, "x").kind, "not_empty");
  EXPECT_EQ(kind_of(ApiError(403, "forbidden", "x")), ErrorKind::Other);
  EXPECT_EQ(kind_of("Quota"), ErrorKind::Other);  // kinds are exact texts
}

TEST(Errors, OnlyRefusedConnectionsAndTimeoutsAreSentAgainAtOnce) {
  EXPECT_TRUE(retry_request(ConnectError("refused")));
  EXPECT_TRUE(retry_request(TimeoutError("slow")));
  EXPECT_FALSE(retry_request(BodyCutShort("cut")));
  EXPECT_FALSE(retry_request(TooManyRedirects("loop")));
  EXPECT_FALSE(retry_request(ApiError(0, ErrorKind::Offline, "x")));
}

TEST(Utf8, PrefixAndValidity) {
  EXPECT_EQ(utf8_prefix("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_prefix_bytes("a\xc3\xa9", 2), "a");
  EXPECT_EQ(utf8_length("\xf0\x9f\x98\x80x"), 2u);
  EXPECT_TRUE(valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
}

// Names from keys, settings, the server and the disk go to paths and back
// unchanged: no code page on the way, and on Linux not even a check, since
// a name on the disk may hold bytes that are not UTF-8 (Windows names are
// UTF-16, where such bytes have no place).
TEST(PathText, NamesComeBackByteForByte) {
  std::vector<std::pair<std::string, std::string>> cases = {
      // text, its last component
      {"\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt",
       "\xE6\x97\xA5\xE6\x9C\xAC.txt"},                        // Ünïcödé/日本.txt
      {"\xF0\x9F\x98\x80 smile", "\xF0\x9F\x98\x80 smile"},  // outside the BMP
      {"Caf\x65\xCC\x81", "Caf\x65\xCC\x81"},                  // decomposed, kept so
  };
#ifndef _WIN32
  cases.push_back({"bad\xFF\xFE.bin", "bad\xFF\xFE.bin"});  // not UTF-8 at all
  cases.push_back({"dir/cut\xC3", "cut\xC3"});                // a sequence cut short
#endif
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  for (const auto& [text, last] : cases) {
    const std::filesystem::path p = path_from_utf8(text);
    EXPECT_EQ(utf8_of(p), text);
    EXPECT_EQ(utf8_of(p.filename()), last);
    EXPECT_EQ(utf8_of(std::filesystem::path("/top") / p), "/top" + sep + text);
  }
}

TEST(PathText, NamesReachTheDiskAndAreListedAsWritten) {
  test::TempDir tmp;
  const std::string folder = "\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9";  // Ünïcödé
  std::set<std::string> names = {"\xE6\x97\xA5\xE6\x9C\xAC.txt"};
#ifndef _WIN32
  names.insert("bad\xFF\xFE.bin");
#endif
  for (const std::string& name : names)
    test::write_file(tmp.path() / path_from_utf8(folder + "/" + name), name);

  std::set<std::string> seen, listed;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() / path_from_utf8(folder))) {
    seen.insert(utf8_of(e.path().filename()));
    EXPECT_EQ(test::read_file(e.path()), utf8_of(e.path().filename()));
  }
  for (const auto& e : platform::Dir::open(tmp.path() / path_from_utf8(folder)).list())
    listed.insert(e.name);
  EXPECT_EQ(seen, names);
  EXPECT_EQ(listed, names);
}

TEST(FakeClock, AutoModeAdvancesAndRecordsSleeps) {
  test::FakeClock clock;
  double t0 = clock.steady();
  auto w0 = clock.wall_ns();
  clock.sleep(1.5);
  clock.sleep(0);
  EXPECT_DOUBLE_EQ(clock.steady() - t0, 1.5);
  EXPECT_EQ(clock.wall_ns() - w0, 1'500'000'000);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5, 0}));
  EventFlag flag;
  EXPECT_FALSE(clock.wait(flag, 60));
  EXPECT_DOUBLE_EQ(clock.steady() - t0, 61.5);
  flag.set();
  EXPECT_TRUE(clock.wait(flag, 60));
  EXPECT_DOUBLE_EQ(clock.steady() - t0, 61.5);
  // "Forever" moves the clock by the same cap as the real one, never by an
  // overflowed amount.
  flag.clear();
  EXPECT_FALSE(clock.wait(flag, std::numeric_limits<double>::infinity()));
  EXPECT_DOUBLE_EQ(clock.steady() - t0, 61.5 + kForeverSeconds);
}

TEST(FakeClock, ManualModeBlocksUntilAdvanced) {
  test::FakeClock clock(test::FakeClock::Mode::Manual);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleep(2.0);
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1.0);
  EXPECT_FALSE(woke.load());
  clock.advance(1.0);
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(FakeClock, ManualWaitEndsWhenFlagIsSet) {
  test::FakeClock clock(test::FakeClock::Mode::Manual);
  EventFlag flag;
  std::thread t([&] { EXPECT_TRUE(clock.wait(flag, 3600)); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  flag.set();
  t.join();
}

TEST(EventFlag, SetClearAndTimedWait) {
  EventFlag flag;
  EXPECT_FALSE(flag.is_set());
  EXPECT_FALSE(flag.wait(0.01));
  std::thread t([&] { flag.set(); });
  EXPECT_TRUE(flag.wait(10));
  t.join();
  flag.clear();
  EXPECT_FALSE(flag.is_set());
}

// A wait far longer than a clock can count (a hand-edited interval, or
// "forever") waits for the flag; a NaN or negative one does not wait.
TEST(EventFlag, HugeWaitsLastUntilTheFlagIsSet) {
  for (double seconds : {1e12, 1e300, std::numeric_limits<double>::infinity()}) {
    EventFlag flag;
    std::atomic<bool> returned{false};
    bool got = false;
    std::thread t([&] {
      got = flag.wait(seconds);
      returned = true;
    });
    // Give a wrongly immediate return its chance to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << seconds;
    flag.set();
    t.join();
    EXPECT_TRUE(got) << seconds;
  }
  EventFlag unset;
  EXPECT_FALSE(unset.wait(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(unset.wait(-1));
}

}  // namespace
}  // namespace qvn
