#include "qvnsync/api/sha256.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "qvnsync/core/errors.h"
#include "support/temp_dir.h"

namespace qvn {
namespace {

TEST(Sha256File, DigestsAndStopPolls) {
  test::TempDir tmp;
  struct Case {
    std::size_t size;
    int polls;
  } cases[] = {{0, 1}, {1048576, 2}, {1048577, 3}, {3 * 1048576, 4}};
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + 3);
    auto path = tmp / ("f" + std::to_string(c.size));
    test::write_file(path, content);
    int polls = 0;
    auto sha = sha256_file(path, [&] { ++polls; return false; });
    EXPECT_EQ(sha, sha256_hex(content)) << c.size;
    EXPECT_EQ(polls, c.polls) << c.size;
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256File, StopBeforeTheFirstReadRaisesStopped) {
  test::TempDir tmp;
  test::write_file(tmp / "f", "data");
  int polls = 0;
  try {
    sha256_file(tmp / "f", [&] { ++polls; return true; });
    FAIL() << "not interrupted";
  } catch (const Interrupted& e) {
    EXPECT_STREQ(e.what(), "stopped");
  }
  EXPECT_EQ(polls, 1);
}

TEST(Sha256File, FolderOrMissingPathRaisesOsError) {
  test::TempDir tmp;
  for (const auto& p : {tmp.path(), tmp / "missing"}) {
    try {
      sha256_file(p);
      FAIL() << "no error for " << p;
    } catch (const Interrupted&) {
      FAIL() << "interrupted";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
  }
}

TEST(Sha256Hex, Recognises64LowerCaseHexDigits) {
  EXPECT_TRUE(is_sha256_hex(sha256_hex("x")));
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

// A checksum held as 32 bytes gives back exactly the text it was made of;
// any other text (upper case, a server's odd value) is kept as it came and
// never equals the well-formed text it resembles.
TEST(Sha, KeepsExactlyTheTextItWasMadeOf) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  for (const std::string& text : {lower, upper, std::string("not a digest"), std::string()}) {
    SCOPED_TRACE(text);
    const Sha sha(text);
    EXPECT_EQ(sha.hex(), text);
    EXPECT_EQ(static_cast<std::string>(sha), text);
    EXPECT_EQ(sha, Sha(text));
  }
  EXPECT_NE(Sha(lower), Sha(upper));
  Digest d;
  ASSERT_TRUE(digest_from_hex(lower, d));
  EXPECT_EQ(Sha(d), lower);
  EXPECT_NE(Sha(lower), std::string(63, 'a') + "b");
}

// Every byte value reads back from its digits, and any byte that is not a
// lower-case hex digit, at either end, makes the text no digest.
TEST(Sha, DigitsReadBackExactlyAndAnyOtherByteIsRefused) {
  for (int start = 0; start < 256; start += 32) {
    Digest d, back;
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(start + i);
    ASSERT_TRUE(digest_from_hex(digest_hex(d), back));
    EXPECT_EQ(back, d);
  }
  const std::string good = sha256_hex("x");
  for (char bad : {'g', 'A', 'F', '/', ':', '`', '{', ' ', '\0', '\xff', '\x80'})
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{63}}) {
      std::string text = good;
      text[at] = bad;
      Digest d;
      EXPECT_FALSE(digest_from_hex(text, d)) << int(static_cast<unsigned char>(bad)) << " at " << at;
    }
}

TEST(Sha, CopiesOfAnOddTextOwnTheirText) {
  const std::string lower(64, 'a');
  std::vector<Sha> shas{Sha("odd"), Sha(lower)};
  for (int i = 0; i < 50; ++i) shas.push_back(shas[i % 2]);  // copies, and moves as it grows
  Sha kept = shas[0];
  shas.clear();
  EXPECT_EQ(kept.hex(), "odd");
  kept = Sha(lower);  // an odd text replaced by a digest, and back
  EXPECT_EQ(kept.hex(), lower);
  Sha odd("x");
  kept = std::move(odd);
  kept = kept;  // NOLINT: assigning to itself keeps the value
  EXPECT_EQ(kept.hex(), "x");
  std::optional<Sha> none;
  EXPECT_LT(sizeof none, 40u);  // a run holds one per file
}

}  // namespace
}  // namespace qvn
