/*
 * Checks the rules for file names against tables of inputs and expected results: the folded key
 * under which two spellings count as one, the form the server would store, and the tests that skip
 * or refuse a name. The functions are called directly on strings, with no disk or server and no
 * state shared between tests. Some expectations tie two functions together: a name is bad for the
 * server exactly when cleaning changes it, and the disk check depends on whether its input is
 * already NFC.
 */
#include "qvnsync/sides/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

const std::string NBSP = "\xC2\xA0";
const std::string ACUTE = "\xCC\x81";  // U+0301 combining acute
const std::string E_ACUTE = "\xC3\xA9";
// U+212A, the Kelvin sign, which folds to a plain k, so a name spelled with it has the same key as
// the ASCII one.
const std::string KELVIN = "\xE2\x84\xAA";
const std::string DOTTED_I = "\xC4\xB0";  // İ
const std::string DOTLESS_I = "\xC4\xB1";  // ı

TEST(Key, FoldsCaseAndNormalises) {
  // Some literals are split in two because a \x escape takes in every hex digit that follows:
  // unsplit, \x9F and the e after it would be read as one number.
  struct Case { std::string in, out; } cases[] = {
      {"Docs/Stra\xC3\x9F" "e.TXT", "docs/strasse.txt"},
      {"Cafe" + ACUTE, "caf" + E_ACUTE},
      {"Caf" + E_ACUTE, "caf" + E_ACUTE},
      {"a ", "a "},
      {"DES" + KELVIN + "TOP.INI", "desktop.ini"},
      {DOTTED_I + "x", "i\xCC\x87x"},  // full folding, not the Turkic one
      {"A/B", "a/b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.in), c.out) << c.in;
  // A trailing space is part of the key, so "a " and "a" stay two separate files.
  EXPECT_NE(key("a "), key("a"));
  EXPECT_EQ(nfc("e" + ACUTE), E_ACUTE);
  EXPECT_EQ(nfc("plain"), "plain");
  // Invalid UTF-8 never raises and keeps its bytes.
  EXPECT_EQ(nfc("a\xFF"), "a\xFF");
  EXPECT_EQ(key("A\xFF"), "a\xFF");
}

TEST(ServerName, CleansAsTheServiceDoes) {
  // A run of blanks, control characters and slashes becomes one space, while blanks and dots at
  // either end go; a name of dots alone ends up empty.
  struct Case { std::string in, out; } cases[] = {
      {" my  file .txt ", "my file .txt"},
      {"a\tb", "a b"},
      {".gitignore", "gitignore"},
      {"notes.", "notes"},
      {"...", ""},
      {"a" + NBSP + "b", "a b"},
      {"a\x01\x02/\\b", "a b"},
      {"a\x7f" "b", "a b"},
      {"Report.pdf", "Report.pdf"},
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},  // ideographic space at both ends
      {"a\xFF", "a\xEF\xBF\xBD"},         // a stray byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(server_name(c.in), c.out) << c.in;

  std::string longname(300, 'x');
  EXPECT_EQ(server_name(longname), std::string(255, 'x'));
  // The cut to 255 comes after the trimming: the space is character 255 of 300, so it survives as
  // the last one.
  std::string blank_at_255 = std::string(254, 'x') + " " + std::string(45, 'y');
  EXPECT_EQ(server_name(blank_at_255), std::string(254, 'x') + " ");
  // The limit counts characters, not bytes: 300 two-byte letters are cut to 255, which is 510
  // bytes.
  std::string multibyte;
  for (int i = 0; i < 300; ++i) multibyte += E_ACUTE;
  EXPECT_EQ(server_name(multibyte).size(), 255u * 2);
}

TEST(BadForServer, ReasonOnlyWhenTheServiceWouldChangeTheName) {
  EXPECT_EQ(bad_for_server(" my  file .txt "), std::string(REASON_SERVER));
  EXPECT_EQ(bad_for_server(".gitignore"), std::string(REASON_SERVER));
  EXPECT_EQ(bad_for_server("a\tb"), std::string(REASON_SERVER));
  EXPECT_EQ(bad_for_server("a\xFF"), std::string(REASON_SERVER));
  EXPECT_EQ(bad_for_server("Report.pdf"), std::nullopt);
  EXPECT_EQ(bad_for_server("Caf" + E_ACUTE), std::nullopt);
  EXPECT_EQ(REASON_SERVER, "has extra spaces, a trailing dot or control characters the Files server removes");
}

TEST(BadForServer, AsciiShortcutAgreesWithTheFullCleanUp) {
  // The length 15 takes in the literal's closing NUL after its 14 written characters, so names
  // holding a NUL are tried too.
  std::string alphabet = std::string("ab .\t\n\r\v\x01\x1c\x7f/\\x", 15);
  // every name of up to three characters from that alphabet
  std::vector<std::string> names{""};
  for (int len = 1; len <= 3; ++len) {
    // New names are gathered apart because growing the vector being looped over would invalidate
    // the loop. The rounds add 15, 225 and 3375 names to the empty one.
    std::vector<std::string> next;
    for (const auto& n : names)
      if (n.size() == static_cast<std::size_t>(len - 1))
        for (char c : alphabet) next.push_back(n + c);
    names.insert(names.end(), next.begin(), next.end());
  }
  // These two straddle the length limit: 256 characters would be cut, 255 fit.
  names.push_back(std::string(256, 'a'));
  names.push_back(std::string(255, 'a'));
  for (const auto& n : names)
    EXPECT_EQ(bad_for_server(n).has_value(), server_name(n) != n) << testing::PrintToString(n);
}

TEST(Ignored, NamesAndPatterns) {
  for (const std::string& n : std::vector<std::string>{"Thumbs.db", "THUMBS.DB", "desktop.ini", ".DS_Store", ".localized", "Icon\r",
                        "DES" + KELVIN + "TOP.INI", "~$Budget.xlsx", ".~lock.notes.odt#", "setup.TMP",
                        "video.mp4.part", "file.crdownload", "a.partial", ".qvnsync-deleted",
                        ".qvndl-photo.jpg", ".QVNDL-x", "a.tmp\n", ".tmp",
                        // simple case mappings: ı ~ i, K (Kelvin) ~ k
                        ".~loc" + KELVIN + ".x#", "x.TM" "P", "x.part" + DOTLESS_I + "al", "x.PART" + DOTTED_I + "AL", ".~lock.#"})
    EXPECT_TRUE(ignored(n)) << n;
  // Near misses: one newline may end an ignored name, but a second one, or one inside the name,
  // stops the match.
  for (const std::string& n : std::vector<std::string>{"Icon", "thumbs.db.bak", "tmp", "notes.tmp.txt", "~budget.xlsx",
                        ".~lock.notes.odt", "notes.parts", "~$a\nb", "a.tmp\n\n", "a\n.tmp",
                        "x.t" + DOTLESS_I + "mp"})
    EXPECT_FALSE(ignored(n)) << n;
}

TEST(BadForDisk, ReasonsInOrder) {
  // The trailing space or dot is reported first, so "con." gives that reason and not the reserved
  // one. A reserved word counts up to the first dot, as in "Com1.tar.gz". Slashes pass here;
  // bad_component refuses them.
  struct Case { std::string name; std::optional<std::string_view> reason; } cases[] = {
      {"notes.", REASON_SPACE_DOT},
      {"notes ", REASON_SPACE_DOT},
      {"notes\t", REASON_WIN_CHAR},
      {"notes" + NBSP, std::nullopt},
      {"CON", REASON_RESERVED},
      {"con.txt", REASON_RESERVED},
      {"Com1.tar.gz", REASON_RESERVED},
      {"lpt9", REASON_RESERVED},
      {"aux.tmp", REASON_RESERVED},
      {"con.", REASON_SPACE_DOT},
      {"COM0", std::nullopt},
      {"LPT10", std::nullopt},
      {"console", std::nullopt},
      {"con-notes.txt", std::nullopt},
      {"a<b", REASON_WIN_CHAR},
      {"10:30.txt", REASON_WIN_CHAR},
      {"a\x01" "b", REASON_WIN_CHAR},
      {"q?", REASON_WIN_CHAR},
      {"\"x\"", REASON_WIN_CHAR},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"<\xCC\xB8", REASON_WIN_CHAR},  // "<" with a combining long solidus
      {"\xE2\x89\xAE", std::nullopt},  // its composed form U+226E is fine
  };
  for (const auto& c : cases) {
    auto got = bad_for_disk(c.name);
    if (c.reason) EXPECT_EQ(got, std::string(*c.reason)) << c.name;
    else EXPECT_EQ(got, std::nullopt) << c.name;
  }
  // The NFC of "<" + U+0338 is U+226E: the scans test the NFC form.
  EXPECT_EQ(nfc("<\xCC\xB8"), "\xE2\x89\xAE");
}

TEST(BadComponent, RefusesWhatCouldLeaveTheFolder) {
  // The explicit length 3 keeps the NUL and the b after it, which a plain literal would lose.
  for (const std::string& n : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)})
    EXPECT_TRUE(bad_component(n)) << n;
  // Only the exact names "." and ".." are refused, not others that begin with dots.
  for (std::string n : {"...", "a", ".x", "..x"}) EXPECT_FALSE(bad_component(n)) << n;
}

}  // namespace
}  // namespace qvn
