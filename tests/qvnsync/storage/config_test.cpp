/*
 * Checks how settings are loaded, read, changed and saved as JSON, and what a new link record
 * holds. The fixture's open() builds a Config on a fresh temp folder, set() changes one value and
 * writes the whole document, and the tests compare what the Config answers with the bytes on disk.
 * Tests that start from an existing file plant it before open(). A second open() on the same
 * folder shows what a restart would read. The last test runs readers against a writer on one
 * shared Config.
 */
#include "qvnsync/storage/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "qvnsync/platform/credential_store.h"
#include "qvnsync/product.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qvn {
namespace {

// A store that always fails, so no test here touches a real keyring.
std::unique_ptr<platform::CredentialStore> no_store() {
  // Every fixture test opens its Config with this, so neither opening one nor the calls made here
  // may depend on a working store.
  throw platform::CredentialError("no store in this test");
}

class ConfigTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Config is given only the folder and picks the file name itself. This path has to match it, or
  // the tests would plant and read a file that Config does not use.
  fs::path file = tmp / "settings.json";
  std::unique_ptr<Config> open() {
    return std::make_unique<Config>(ConfigOptions{.dir = tmp.path(), .open_store = no_store});
  }
};

TEST_F(ConfigTest, WithoutAFileEveryKeyHasItsDefaultAndNothingIsWritten) {
  auto cfg = open();
  EXPECT_EQ(*cfg->snapshot(), DEFAULTS);
  std::vector<std::string> keys;
  for (auto& [k, v] : cfg->snapshot()->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "account", "links", "speed", "schedule",
                                            "autostart", "interval", "setup_done"}));
  EXPECT_EQ(cfg->get("server"), DEFAULT_SERVER);
  EXPECT_EQ(cfg->get("schedule")["days"], Json({0, 1, 2, 3, 4}));
  // A key found neither in the defaults nor in the file is an error, not a null value.
  EXPECT_THROW(cfg->get("nope"), std::out_of_range);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConfigTest, DamagedFilesAreIgnoredAndLeftAsTheyAreUntilTheFirstWrite) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not json", "{\"interval\": 60,"},
      {"byte-order mark", "\xEF\xBB\xBF{\"interval\": 60}"},
      {"not utf-8", "{\"server\": \"caf\xE9\"}"},
      {"array", "[1, 2]"},
      {"string", "\"x\""},
      {"number", "42"},
      {"null", "null"},
      // Copying or saving a value this deep would overflow the stack.
      {"nested 60000 deep",
       "{\"links\": " + std::string(60000, '[') + std::string(60000, ']') + "}"},
  };
  // The rounds share one path: write_file replaces what the last round saved, opening must leave
  // those bytes alone, and only set() may overwrite them. The byte-order mark case holds a
  // readable interval of 60 and still gives the default, so a damaged file is dropped as a whole.
  for (const auto& [what, bytes] : cases) {
    test::write_file(file, bytes);
    auto cfg = open();
    EXPECT_EQ(*cfg->snapshot(), DEFAULTS) << what;
    EXPECT_EQ(test::read_file(file), bytes) << what;
    cfg->set("interval", 5);
    Json saved = Json::parse(test::read_file(file));
    // Defaults plus the one change: nothing from the damaged file may reach the saved document.
    Json want = DEFAULTS;
    want["interval"] = 5;
    EXPECT_EQ(saved, want) << what;
  }
  // A folder where the file should be is ignored too.
  fs::remove(file);
  // Makes settings.json itself a folder, which is why the regular file left by the last round is
  // removed first.
  fs::create_directories(file / "x");
  EXPECT_EQ(*open()->snapshot(), DEFAULTS);
}

TEST_F(ConfigTest, SavedValuesOverlayTheDefaultsWholeAndUnknownKeysStayLast) {
  test::write_file(file, R"({"zzz": {"a": 1}, "interval": 60, "speed": {"up_kbps": 5}})");
  auto cfg = open();
  EXPECT_EQ(cfg->get("interval"), 60);
  EXPECT_EQ(cfg->get("speed"), Json({{"up_kbps", 5}}));  // replaced, not merged
  // The saved speed has no down_kbps and hides the default object, so the reader has to supply the
  // 0 itself.
  EXPECT_EQ(cfg->down_kbps(), 0);
  EXPECT_EQ(cfg->get("zzz"), Json({{"a", 1}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : cfg->snapshot()->items()) keys.push_back(k);
  // Eight defaults plus zzz. Although zzz comes first in the file, interval keeps its default
  // place at index 6.
  ASSERT_EQ(keys.size(), 9u);
  EXPECT_EQ(keys[6], "interval");
  EXPECT_EQ(keys.back(), "zzz");

  cfg->set("autostart", false);
  cfg->set("new_key", "v");
  Json saved = Json::parse(test::read_file(file));
  keys.clear();
  for (auto& [k, v] : saved.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "account", "links", "speed", "schedule",
                                            "autostart", "interval", "setup_done", "zzz",
                                            "new_key"}));
  EXPECT_EQ(saved["autostart"], false);
  EXPECT_EQ(*open()->snapshot(), *cfg->snapshot());  // reads back the same
}

TEST_F(ConfigTest, FileTextIsTheExactAsciiLayout) {
  auto cfg = open();
  cfg->set("server", "https://h\xC3\xA9st/\xF0\x9F\x98\x80\"\\/\t\x7F");
  // Empty objects and arrays stay on one line, while filled ones are spread over several.
  cfg->set("links", Json::array({Json::object(), Json::array(), 1.5}));
  const std::string want =
      "{\n"
      "  \"server\": \"https://h\\u00e9st/\\ud83d\\ude00\\\"\\\\/\\t\\u007f\",\n"
      "  \"account\": {},\n"
      "  \"links\": [\n"
      "    {},\n"
      "    [],\n"
      "    1.5\n"
      "  ],\n"
      "  \"speed\": {\n"
      "    \"up_kbps\": 0,\n"
      "    \"down_kbps\": 0\n"
      "  },\n"
      "  \"schedule\": {\n"
      "    \"enabled\": false,\n"
      "    \"days\": [\n"
      "      0,\n"
      "      1,\n"
      "      2,\n"
      "      3,\n"
      "      4\n"
      "    ],\n"
      "    \"start\": \"08:00\",\n"
      "    \"end\": \"17:00\"\n"
      "  },\n"
      "  \"autostart\": true,\n"
      "  \"interval\": 30,\n"
      "  \"setup_done\": false\n"
      "}";
#ifdef _WIN32
  // Windows' own line ends there, for its editors.
  std::string on_disk;
  for (char c : want) on_disk += c == '\n' ? std::string("\r\n") : std::string(1, c);
#else
  const std::string& on_disk = want;
#endif
  // The whole text is compared, so the two-blank indent and the missing line end after the last
  // brace count as well.
  EXPECT_EQ(test::read_file(file), on_disk);
  EXPECT_EQ(open()->get("server"), cfg->get("server"));
}

TEST_F(ConfigTest, EveryWriteSavesEvenAnEqualValue) {
  auto cfg = open();
  // 30 is already the default, so the file can only appear if set() saves without comparing
  // values.
  cfg->set("interval", 30);
  ASSERT_TRUE(fs::exists(file));
  fs::remove(file);
  cfg->set("interval", 30);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(tmp / "settings.tmp"));
}

TEST_F(ConfigTest, FailedSaveRaisesAndKeepsTheNewValueForTheNextSave) {
  auto cfg = open();
  // A folder with something in it cannot be replaced by a file, so the save fails at its last
  // step, after the temporary file is written.
  fs::create_directories(file / "in-the-way");
  EXPECT_THROW(cfg->set("interval", 99), std::system_error);
  EXPECT_EQ(cfg->get("interval"), 99);
  EXPECT_TRUE(fs::is_directory(file / "in-the-way"));
  // The temporary file holds the new document until the next save.
  EXPECT_EQ(Json::parse(test::read_file(tmp / "settings.tmp"))["interval"], 99);

  fs::remove_all(file);
  // Saving another key carries the 99 along, because each save writes the whole document from
  // memory.
  cfg->set("autostart", false);
  Json saved = Json::parse(test::read_file(file));
  EXPECT_EQ(saved["interval"], 99);
  EXPECT_EQ(saved["autostart"], false);
}

TEST_F(ConfigTest, TextThatIsNotUtf8IsRefusedAndChangesNothing) {
  auto cfg = open();
  cfg->set("interval", 7);
  const std::string before = test::read_file(file);
  // The byte FF never occurs in UTF-8. Unlike a failed disk write, which keeps the new value, this
  // must be refused before it is stored, or it could spoil every later save.
  EXPECT_ANY_THROW(cfg->set("links", Json::array({{{"local", "/home/\xFF"}}})));
  EXPECT_EQ(cfg->get("links"), Json::array());
  EXPECT_EQ(test::read_file(file), before);
  cfg->set("interval", 8);  // later saves still work
  EXPECT_EQ(Json::parse(test::read_file(file))["interval"], 8);
}

TEST_F(ConfigTest, TypedReadersFallBackOnHandEditedValues) {
  struct Case {
    Json interval;
    std::int64_t want;
  };
  auto cfg = open();
  // Text is read when all of it, blanks aside, is a number: " 45 " gives 45 but "12abc" falls back
  // to 30. A float counts only when whole, so 12.0 gives 12 and 12.5 does not. Zero, negatives and
  // true fall back too.
  for (const Case& c : {Case{60, 60}, Case{"30", 30}, Case{" 45 ", 45}, Case{12.0, 12},
                        Case{12.5, 30}, Case{"abc", 30}, Case{"12abc", 30}, Case{0, 30},
                        Case{-5, 30}, Case{nullptr, 30}, Case{true, 30},
                        Case{Json::array(), 30}}) {
    // set() stores the value as given; the fallback happens in interval(), so get() would still
    // show the odd value.
    cfg->set("interval", c.interval);
    EXPECT_EQ(cfg->interval(), c.want) << c.interval.dump();
  }

  // Speeds read as the limiters take them: a fraction is cut, not refused.
  cfg->set("speed", {{"up_kbps", "100"}, {"down_kbps", 2.9}});
  EXPECT_EQ(cfg->up_kbps(), 100);
  EXPECT_EQ(cfg->down_kbps(), 2);
  cfg->set("speed", {{"up_kbps", -3}, {"down_kbps", "fast"}});
  // Negative and unreadable speeds both become 0, as does a speed that is no object at all.
  EXPECT_EQ(cfg->up_kbps(), 0);
  EXPECT_EQ(cfg->down_kbps(), 0);
  cfg->set("speed", "fast");
  EXPECT_EQ(cfg->up_kbps(), 0);

  // A schedule with a malformed field keeps what can be read (for the
  // form) but is not usable, so it never pauses.
  cfg->set("schedule", {{"enabled", 1}, {"days", {5, "6", 9, "x"}}, {"end", 18}});
  // Of the days, 5 stays, "6" is read as 6, and 9 and "x" are dropped. The missing start and the
  // numeric end take their defaults, and the 1 counts as enabled.
  Schedule s = cfg->schedule();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.days, (std::vector<int>{5, 6}));
  EXPECT_EQ(s.start, "08:00");
  EXPECT_EQ(s.end, "17:00");
  EXPECT_FALSE(s.usable);
  cfg->set("schedule", DEFAULTS["schedule"]);
  EXPECT_TRUE(cfg->schedule().usable);

  cfg->set("server", 5);
  cfg->set("links", Json::object());
  cfg->set("account", nullptr);
  // The text "no" does not switch autostart off, while the 1 below does turn on setup_done, whose
  // default is false.
  cfg->set("autostart", "no");
  cfg->set("setup_done", 1);
  EXPECT_EQ(cfg->server(), DEFAULT_SERVER);
  EXPECT_EQ(cfg->links(), Json::array());
  EXPECT_EQ(cfg->account(), Json::object());
  EXPECT_TRUE(cfg->autostart());
  EXPECT_TRUE(cfg->setup_done());
}

TEST(NewLink, RecordHasItsKeysInOrderAndARandomId) {
  Json a = new_link("/home/u/Docs", Id("f-7"), "Docs");
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "local", "remote_folder_id", "remote_name",
                                            "mode", "target", "nas_path", "enabled"}));
  const std::string id = a["id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(a["remote_folder_id"], "f-7");
  EXPECT_EQ(a["mode"], "sync");
  EXPECT_EQ(a["target"], "cloud");
  EXPECT_EQ(a["nas_path"], "");
  EXPECT_EQ(a["enabled"], true);

  Json b = new_link("/x", std::nullopt, "", "backup", "nas", "/mnt/nas");
  EXPECT_TRUE(b["remote_folder_id"].is_null());
  EXPECT_EQ(b["mode"], "backup");
  EXPECT_EQ(b["nas_path"], "/mnt/nas");
  // An id keeps its JSON type: a numeric one is stored as a number, a text one as a string, and a
  // missing one as null.
  EXPECT_EQ(new_link("/x", Id(12), "")["remote_folder_id"], 12);

  std::set<std::string> ids;
  // Twelve hex digits give 2^48 values, so a repeat among 200 random ids would point to the
  // generator rather than to chance.
  for (int i = 0; i < 200; ++i) ids.insert(new_link("/x", std::nullopt, "")["id"]);
  EXPECT_EQ(ids.size(), 200u);
}

// One writer replaces `links` while readers read it: every read is one
// whole list written by the writer, never a mixture.
TEST_F(ConfigTest, ReadersSeeWholeValuesWhileAWriterSaves) {
  auto cfg = open();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  auto reader = [&] {
    // The count is shared by both readers and keeps them going until ten reads are made, even if
    // the writer finishes first.
    while (!done || reads < 10) {
      Json links = cfg->get("links");
      ASSERT_TRUE(links.is_array());
      // The writer gives a list of n entries the id n throughout, so three entries with id 4 would
      // reveal a mixture. The empty list before the first write passes.
      for (const auto& l : links) ASSERT_EQ(l["id"], links.size());
      ASSERT_EQ(cfg->snapshot()->size(), DEFAULTS.size());
      ++reads;
    }
  };
  std::thread r1(reader), r2(reader);
  for (std::size_t n = 1; n <= 40; ++n) {
    Json links = Json::array();
    for (std::size_t i = 0; i < n; ++i) links.push_back({{"id", n}, {"local", "/p"}});
    cfg->set("links", links);
  }
  // Must be set before the joins, since the readers loop until they see it.
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(Json::parse(test::read_file(file))["links"].size(), 40u);
}

}  // namespace
}  // namespace qvn
