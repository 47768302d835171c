#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "qvnsync/platform/fs.h"
#include "support/temp_dir.h"

namespace qvn::platform {
namespace {

namespace fs = std::filesystem;

TEST(PlatformFs, NoReplaceRenameNeverOverwrites) {
  for (bool by_link : {false, true}) {
    testing::force_link_rename(by_link);
    test::TempDir tmp;
    test::write_file(tmp / "a", "a");
    test::write_file(tmp / "b", "b");
    try {
      rename_noreplace(tmp / "a", tmp / "b");
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(test::read_file(tmp / "a"), "a");
    EXPECT_EQ(test::read_file(tmp / "b"), "b");
    rename_noreplace(tmp / "a", tmp / "c");
    EXPECT_FALSE(fs::exists(tmp / "a"));
    EXPECT_EQ(test::read_file(tmp / "c"), "a");
    replace_file(tmp / "c", tmp / "b");
    EXPECT_EQ(test::read_file(tmp / "b"), "a");
  }
  testing::force_link_rename(false);
}

#ifndef _WIN32  // nanoseconds and modes; Windows' 100-ns times: WinStatus in tests/windows
TEST(PlatformFs, StatusWithNanosecondsAndCopiedTimes) {
  test::TempDir tmp;
  test::write_file(tmp / "f", "12345");
  timespec ts[2] = {{1000, 111}, {2000, 222}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "f").c_str(), ts, 0), 0);
  ::chmod((tmp / "f").c_str(), 0751);
  auto st = lstat_ns(tmp / "f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, FileKind::Regular);
  EXPECT_EQ(st->size, 5);
  EXPECT_EQ(st->mtime_ns, 2000'000'000'222);
  EXPECT_EQ(st->atime_ns, 1000'000'000'111);
  EXPECT_FALSE(lstat_ns(tmp / "missing"));
  EXPECT_FALSE(lstat_ns(tmp / "f/below"));  // a file where a folder should be

  fs::create_symlink(tmp / "f", tmp / "link");
  EXPECT_EQ(lstat_ns(tmp / "link")->kind, FileKind::Symlink);
  EXPECT_EQ(stat_ns(tmp / "link")->kind, FileKind::Regular);

  test::write_file(tmp / "g", "x");
  copy_times_and_mode(tmp / "f", tmp / "g");
  auto g = lstat_ns(tmp / "g");
  EXPECT_EQ(g->mtime_ns, st->mtime_ns);
  EXPECT_EQ(g->mode & 0777, 0751u);
  fsync_file(tmp / "g");
  EXPECT_FALSE(is_junction(tmp.path()));
}
#endif

TEST(PlatformFs, DirListsAndRefusesLinks) {
  test::TempDir tmp;
  test::write_file(tmp / "d/file", "x");
  fs::create_directories(tmp / "d/sub");
  fs::create_directory_symlink(tmp / "d/sub", tmp / "d/link");
  Dir d = Dir::open(tmp / "d");
  auto entries = d.list();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(d.list().size(), 3u);  // a second listing starts over
  try {
    d.sub("link");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP);
  }
  EXPECT_THROW(d.open_read("link"), std::system_error);
  EXPECT_EQ(d.sub_make("new").path(), tmp / "d/new");
  EXPECT_TRUE(d.rmdir("new"));
  EXPECT_FALSE(d.rmdir("sub/../file"));
}

// A walk lists with list_packed: it must see every entry list() sees, of
// every kind and any length of name, also on a second listing.
TEST(PlatformFs, PackedListingSeesWhatAPlainOneSees) {
  test::TempDir tmp;
  const std::string longest(255, 'n');  // the most a name may hold here
  for (const std::string name : {"a", "a name longer than a short string", longest.c_str()})
    test::write_file(tmp / "d" / name, "x");
  fs::create_directories(tmp / "d/sub");
#ifndef _WIN32  // Wine's C++ library makes no links
  fs::create_directory_symlink(tmp / "d/sub", tmp / "d/link");
  const std::size_t names = 5;
#else
  const std::size_t names = 4;
#endif
  Dir d = Dir::open(tmp / "d");
  auto plain = [&] {
    std::vector<std::pair<std::string, FileKind>> out;
    for (const auto& e : d.list()) out.emplace_back(e.name, e.kind);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto packed = [&] {
    const Dir::Listing l = d.list_packed();
    std::vector<std::pair<std::string, FileKind>> out;
    for (const auto& i : l.items) out.emplace_back(std::string(l.name(i)), i.kind);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto expected = plain();
  ASSERT_EQ(expected.size(), names);
  EXPECT_EQ(packed(), expected);
  EXPECT_EQ(packed(), expected);  // a second listing starts over
}

#ifndef _WIN32  // Windows counts and refuses long names its own way
// A status read of a name too long for the system says so and names the
// file; one of the longest allowed name reads.
TEST(PlatformFs, StatusOfANameOfAnyLength) {
  test::TempDir tmp;
  const std::string longest(255, 'n');
  test::write_file(tmp / longest, "abc");
  Dir d = Dir::open(tmp.path());
  auto st = d.stat(longest);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 3);
  const std::string too_long(300, 'n');
  try {
    d.stat(too_long);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENAMETOOLONG);
    EXPECT_NE(std::string(e.what()).find(too_long), std::string::npos);
  }
}
#endif

TEST(PlatformFs, OpenByPathAppendsTruncatesReadsAtAndRemoves) {
  test::TempDir tmp;
  const fs::path f = tmp / "f";
  test::write_file(f, "0123456789");

  File out = open_write(f, true);
  out.write_all("ab", 2);
  out.close();
  EXPECT_EQ(test::read_file(f), "0123456789ab");

  char buf[8];
  File in = open_read(f);
  EXPECT_EQ(std::string(buf, in.read_at(buf, 3, 4)), "456");
  EXPECT_EQ(std::string(buf, in.read_at(buf, 8, 10)), "ab");
  EXPECT_EQ(in.read_at(buf, 8, 12), 0u);
  EXPECT_EQ(in.read_at(buf, 8, 100), 0u);

  out = open_write(f, false);
  out.write_all("x", 1);
  out.close();
  EXPECT_EQ(test::read_file(f), "x");

  out = open_write(tmp / "new", true);  // created when missing
  out.close();
  EXPECT_EQ(fs::file_size(tmp / "new"), 0u);

  remove_file(f);
  EXPECT_FALSE(fs::exists(f));
  remove_file(f);  // gone already: no error
  EXPECT_THROW(open_read(f), std::system_error);
}

TEST(PlatformFs, OpenWriteRefusesLinksFoldersAndPipesWithoutWaiting) {
  test::TempDir tmp;
  test::write_file(tmp / "target", "keep");
  fs::create_symlink(tmp / "target", tmp / "link");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  fs::create_directory(tmp / "dir");
#ifndef _WIN32  // Windows has no named pipe in a folder
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
#endif
  for (bool append : {false, true}) {
#ifndef _WIN32
    try {
      open_write(tmp / "pipe", append);  // a blocking open would wait here for a reader
      ADD_FAILURE() << "no error for a named pipe";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EINVAL);
    }
#endif
    for (const char* name : {"link", "dangling"}) {
      try {
        open_write(tmp / name, append);
        ADD_FAILURE() << "no error for " << name;
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ELOOP) << name;
      }
    }
    try {
      open_write(tmp / "dir", append);
      ADD_FAILURE() << "no error for a folder";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EISDIR);
    }
  }
  EXPECT_EQ(test::read_file(tmp / "target"), "keep");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  File in = open_read(tmp / "link");  // reading follows links
  char buf[4];
  EXPECT_EQ(std::string(buf, in.read(buf, 4)), "keep");
  remove_file(tmp / "link");  // the link goes, not what it points at
  EXPECT_TRUE(fs::exists(tmp / "target"));
}

#ifndef _WIN32  // named pipes and status flags are POSIX only
// A scan opens a file right after its listing read the status, without a
// look of its own: what stands there by then is still checked, and never
// waited on.
TEST(PlatformFs, OpenAfterAListingRefusesWhatIsNoLongerAFileWithoutWaiting) {
  test::TempDir tmp;
  test::write_file(tmp / "f", "data");
  Dir d = Dir::open(tmp.path());
  const FileStatus seen = *d.stat("f");
  struct Case {
    const char* what;
    void (*swap_in)(const fs::path& at);
    int err;
  } cases[] = {
      {"pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, EINVAL},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, EISDIR},
      {"link", [](const fs::path& at) { fs::create_symlink("elsewhere", at); }, ELOOP},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp / "f");
    c.swap_in(tmp / "f");
    try {
      d.open_read("f", seen);  // a blocking open of the pipe would wait here for a writer
      ADD_FAILURE() << "no error for a " << c.what;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.err) << c.what;
    }
  }
  // A file opened either way reads blocking, and tells the status it was
  // opened with; an appending write still appends.
  fs::remove_all(tmp / "f");
  test::write_file(tmp / "f", "data");
  const FileStatus now = *d.stat("f");
  File files[] = {d.open_read("f", now), d.open_read("f"), open_read(tmp / "f")};
  for (File& in : files) {
    EXPECT_EQ(::fcntl(static_cast<int>(in.native()), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(in.status_at_open().same_file(now));
    EXPECT_EQ(in.status_at_open().size, 4);
  }
  File out = open_write(tmp / "f", true);
  EXPECT_EQ(::fcntl(static_cast<int>(out.native()), F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
}
#endif

}  // namespace
}  // namespace qvn::platform
