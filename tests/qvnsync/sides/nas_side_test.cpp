#include "qvnsync/sides/nas_side.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <functional>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/sides/names.h"
#include "side_fixture.h"

namespace qvn::test {
namespace {

constexpr std::size_t MiB = 1048576;

class NasSideTest : public SideTest {
 protected:
  void SetUp() override {
    SideTest::SetUp();
    fs::create_directories(share);
  }
  void TearDown() override { platform::testing::set_chmod_hook(nullptr); }

  fs::path share = tmp / "share";
  DiskSide local{root.string(), *state, "This computer", clock, &no_trash};
  NasSide nas{share.string(), *state, "NAS", clock};
};

TEST_F(NasSideTest, CopyMovesWholePiecesAndReportsEach) {
  struct Case { std::size_t size; std::vector<std::int64_t> pieces; } cases[] = {
      {0, {}},
      {MiB, {static_cast<std::int64_t>(MiB)}},
      {MiB + 1, {static_cast<std::int64_t>(MiB), 1}},
  };
  for (const auto& c : cases) {
    // Pieces of one repeated byte would hide a piece written twice or
    // skipped from the digest: the bytes differ from piece to piece.
    std::string content(c.size, 'z');
    for (std::size_t i = 0; i < c.size; i += 4096) content[i] = static_cast<char>(i / 4096);
    fs::path src = put("src.bin", content);
#ifndef _WIN32  // file modes are POSIX only
    ::chmod(src.c_str(), 0640);
#endif
    std::vector<std::int64_t> got;
    Copied done = _copy(src, share / "dst.bin", {}, [&](std::int64_t n) { got.push_back(n); }, true);
    EXPECT_EQ(got, c.pieces) << c.size;
    // The digest is of the bytes written, and the status is the copy's.
    EXPECT_EQ(done.sha, sha256_hex(content));
    EXPECT_EQ(done.st.size, static_cast<std::int64_t>(c.size));
    EXPECT_TRUE(done.st.same_file(*platform::lstat_ns(share / "dst.bin")));
    auto a = platform::lstat_ns(src), b = platform::lstat_ns(share / "dst.bin");
    EXPECT_EQ(a->mtime_ns, b->mtime_ns);
    EXPECT_EQ(a->atime_ns, b->atime_ns);
#ifndef _WIN32
    EXPECT_EQ(b->mode & 0777, 0640u);
#endif
    EXPECT_EQ(read_file(share / "dst.bin"), content);  // after the times: reading sets one
  }
  // No callbacks at all works too.
  _copy(root / "src.bin", share / "dst2.bin", {}, {}, false);
  EXPECT_EQ(fs::file_size(share / "dst2.bin"), MiB + 1);
}

// A copy stops reading where the source's size says it ends, and looks
// again: a source that grew (or shrank) meanwhile is copied as it is at
// its end, and the digest is of what was written.
TEST_F(NasSideTest, ACopyReadsASourceThatChangedSizeToItsEnd) {
  struct Case { const char* what; std::string edit; } cases[] = {
      {"grew", std::string(MiB + 1, 'x') + "and more"},
      {"shrank", std::string(MiB, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path src = put("src.bin", std::string(MiB + 1, 'x'));
    bool edited = false;
    Copied done = _copy(src, share / "dst.bin", {}, [&](std::int64_t) {
      if (!edited) write_file(src, c.edit);
      edited = true;
    }, true);
    EXPECT_EQ(read_file(share / "dst.bin"), c.edit);
    EXPECT_EQ(done.sha, sha256_hex(c.edit));
    EXPECT_EQ(done.st.size, static_cast<std::int64_t>(c.edit.size()));
  }
}

TEST_F(NasSideTest, CopyNeverFollowsALeftoverLinkAtTheTarget) {
  put_at(tmp.path(), "victim.txt", "keep");
  fs::create_symlink(tmp / "victim.txt", share / ".qvndl-x");
  fs::path src = put("x", "data");
  _copy(src, share / ".qvndl-x", {}, {}, true);
  EXPECT_EQ(read_file(tmp / "victim.txt"), "keep");
  EXPECT_EQ(read_file(share / ".qvndl-x"), "data");
  EXPECT_THROW(_copy(root / "missing", share / "never", {}, {}, true), std::system_error);
  EXPECT_FALSE(fs::exists(share / "never"));
}

TEST_F(NasSideTest, UploadPlacesTheFileAndTheNextScanReadsNothing) {
  put("dir/a.txt", "hello");
  FileEntry l = local.scan().files.at("dir/a.txt");
  nas.upload(local, "dir/a.txt", "dir/a.txt", *l.sha);
  EXPECT_EQ(read_file(share / "dir/a.txt"), "hello");
  EXPECT_EQ(platform::lstat_ns(share / "dir/a.txt")->mtime_ns, l.mtime_ns());
  count_opens(nas);
  ScanResult r = nas.scan();
  EXPECT_EQ(r.files.at("dir/a.txt").sha, l.sha);
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(r.files.size(), 1u);
}

// A copy made ahead comes back open, its fsync left to the place: the
// place fsyncs and closes it before the rename, and whatever refuses or
// fails the place, the copy is closed and gone (Windows removes no open
// file), the target as it was.
TEST_F(NasSideTest, ACopyMadeAheadIsPlacedOnceOrLeavesNothing) {
  put("a.txt", "ours");
  put("b.txt", "also ours");
  const ScanResult here = local.scan();
  const std::string sha_a = *here.files.at("a.txt").sha;
  const std::string sha_b = *here.files.at("b.txt").sha;

  Copied c = nas.copy_in(local, "a.txt", "a.txt", sha_a, {}, {}, "~$");
  ASSERT_TRUE(c.file.is_open());
  nas.place(c.tmp, "a.txt", sha_a, PlaceIf::absent(), PlaceDurably{c.st, true, c.folder.get(), &c.file});
  EXPECT_FALSE(c.file.is_open());
  EXPECT_EQ(read_file(share / "a.txt"), "ours");
  EXPECT_FALSE(fs::exists(c.tmp));

  put_at(share, "b.txt", "theirs");
  c = nas.copy_in(local, "b.txt", "b.txt", sha_b, {}, {}, "~$");
  EXPECT_THROW(nas.place(c.tmp, "b.txt", sha_b, PlaceIf::absent(),
                         PlaceDurably{c.st, true, c.folder.get(), &c.file}),
               ApiError);
  EXPECT_FALSE(c.file.is_open());
  EXPECT_FALSE(fs::exists(c.tmp));
  EXPECT_EQ(read_file(share / "b.txt"), "theirs");

  c = nas.copy_in(local, "b.txt", "b.txt", sha_b, {}, {}, "~$");
  nas._fault = [](std::string_view op, const std::string&) {
    if (op == "place") throw_os_error(EIO, "placing");
  };
  EXPECT_THROW(nas.place(c.tmp, "b.txt", sha_b, PlaceIf::any(),
                         PlaceDurably{c.st, true, c.folder.get(), &c.file}),
               std::system_error);
  nas._fault = nullptr;
  EXPECT_FALSE(c.file.is_open());
  EXPECT_FALSE(fs::exists(c.tmp));
  EXPECT_EQ(read_file(share / "b.txt"), "theirs");

  // The placed copy's checksum was kept: the next scan reads no file.
  fs::remove(share / "b.txt");
  count_opens(nas);
  EXPECT_EQ(nas.scan().files.at("a.txt").sha, sha_a);
  EXPECT_EQ(opens, 0);
}

TEST_F(NasSideTest, SourceChangedDuringTheCopyIsRefusedAndCleanedUp) {
  put("big.bin", std::string(2 * MiB + 1, 'a'));
  put_at(share, "big.bin", "old nas copy");
  FileEntry l = local.scan().files.at("big.bin");
  bool changed = false;
  auto progress = [&](std::int64_t) {
    if (!changed) write_file(root / "big.bin", std::string(2 * MiB + 1, 'b'));
    changed = true;
  };
  try {
    nas.upload(local, "big.bin", "big.bin", *l.sha, {}, progress);
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, "changed");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(std::string(e.what()), "big.bin changed while copying to the NAS; will retry.");
  }
  EXPECT_EQ(read_file(share / "big.bin"), "old nas copy");
  EXPECT_FALSE(fs::exists(nas.tmp_for("big.bin")));
}

TEST_F(NasSideTest, AStoppedOrFailedCopyLeavesNoPartialAndTheTargetAsItWas) {
  put("big.bin", std::string(3 * MiB, 'q'));
  put_at(share, "big.bin", "old");
  FileEntry l = local.scan().files.at("big.bin");
  int pieces = 0;
  EXPECT_THROW(nas.upload(local, "big.bin", "big.bin", *l.sha, [&] { return pieces >= 1; },
                          [&](std::int64_t) { ++pieces; }),
               Interrupted);
  EXPECT_EQ(pieces, 1);
  EXPECT_EQ(read_file(share / "big.bin"), "old");
  EXPECT_FALSE(fs::exists(nas.tmp_for("big.bin")));
  // A write failure part-way through (the share full) ends the same way.
  nas._fault = [](std::string_view op, const std::string&) {
    if (op == "copy") throw_os_error(ENOSPC, "writing to the share");
  };
  EXPECT_THROW(nas.upload(local, "big.bin", "big.bin", *l.sha), std::system_error);
  EXPECT_FALSE(fs::exists(nas.tmp_for("big.bin")));
  nas._fault = nullptr;
  nas.upload(local, "big.bin", "big.bin", *l.sha);
  EXPECT_EQ(fs::file_size(share / "big.bin"), 3 * MiB);
  EXPECT_FALSE(fs::exists(nas.tmp_for("big.bin")));
}

TEST_F(NasSideTest, UploadWritesTheSharesOwnSpellingOfTheTarget) {
  // This computer spells it "Dir/Report.TXT", the share "dir/report.txt":
  // a case-sensitive share must get no twin.
  put("Dir/Report.TXT", "new");
  put_at(share, "dir/report.txt", "old");
  FileEntry l = local.scan().files.at(key("Dir/Report.TXT"));
  FileEntry r = nas.scan().files.at(key("dir/report.txt"));
  nas.upload(local, "Dir/Report.TXT", "dir/report.txt", *l.sha, {}, {}, PlaceIf::scanned(r));
  EXPECT_EQ(read_file(share / "dir/report.txt"), "new");
  // Listed, not looked up: a folder blind to letter case finds "Dir" too.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(share)) names.push_back(utf8_of(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"dir"});
  EXPECT_EQ(nas.scan().files.size(), 1u);
}

#ifndef _WIN32
// Named pipes (mkfifo) are POSIX only.
TEST_F(NasSideTest, UploadReadsOnlyARegularFileAndNeverWaitsOnOne) {
  put("a.txt", "a");
  FileEntry l = local.scan().files.at("a.txt");
  put_at(tmp.path(), "outside.txt", "a");
  struct Case {
    const char* what;
    std::function<void()> swap;  // what stands at a.txt by the time of the copy
  } cases[] = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo((root / "a.txt").c_str(), 0600), 0); }},
      {"link to a file", [&] { fs::create_symlink(tmp / "outside.txt", root / "a.txt"); }},
      {"folder", [&] { fs::create_directory(root / "a.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "a.txt");
    c.swap();
    EXPECT_THROW(nas.upload(local, "a.txt", "a.txt", *l.sha), std::system_error);
    EXPECT_FALSE(fs::exists(share / "a.txt"));
    EXPECT_FALSE(fs::exists(nas.tmp_for("a.txt")));
  }
  // A link among the folders of the source is not passed either.
  fs::create_directories(tmp / "elsewhere");
  put_at(tmp.path(), "elsewhere/b.txt", "b");
  fs::create_directory_symlink(tmp / "elsewhere", root / "sub");
  EXPECT_THROW(nas.upload(local, "sub/b.txt", "sub/b.txt", sha256_hex("b")), std::system_error);
  EXPECT_FALSE(fs::exists(share / "sub"));
}
#endif

#ifndef _WIN32
// File modes are POSIX only: Windows keeps no permission bits to set.
TEST_F(NasSideTest, ARefusedPermissionChangeIsNoError) {
  platform::testing::set_chmod_hook([](std::intptr_t, unsigned) { return EPERM; });
  put("a.txt", "a");
  FileEntry l = local.scan().files.at("a.txt");
  nas.upload(local, "a.txt", "a.txt", *l.sha);
  EXPECT_EQ(read_file(share / "a.txt"), "a");
  platform::testing::set_chmod_hook([](std::intptr_t, unsigned) { return EIO; });
  EXPECT_THROW(nas.upload(local, "a.txt", "a.txt", *l.sha), std::system_error);
}
#endif

TEST_F(NasSideTest, ATargetThatIsNotAsRequiredIsAConflictNotAChange) {
  // "changed" means this computer's file changed while it was copied;
  // "conflict" that the share's own file is not what the caller expects.
  put("a.txt", "ours");
  FileEntry l = local.scan().files.at("a.txt");
  put_at(share, "a.txt", "theirs");
  FileEntry r = nas.scan().files.at("a.txt");
  struct Case {
    const char* what;
    PlaceIf cond;
    std::function<void()> meanwhile;
  } cases[] = {
      {"appeared", PlaceIf::absent(), [] {}},
      {"changed since the scan", PlaceIf::scanned(r),
       [&] { put_at(share, "a.txt", "theirs, edited", 30); }},
      {"gone since the scan", PlaceIf::scanned(r), [&] { fs::remove(share / "a.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_at(share, "a.txt", "theirs");
    set_mtime(share / "a.txt", r.mtime_ns());
    c.meanwhile();
    const bool there = fs::exists(share / "a.txt");
    const std::string before = there ? read_file(share / "a.txt") : "";
    try {
      nas.upload(local, "a.txt", "a.txt", *l.sha, {}, {}, c.cond);
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind, "conflict");
    }
    EXPECT_EQ(fs::exists(share / "a.txt"), there);
    if (there) {
      EXPECT_EQ(read_file(share / "a.txt"), before);
    }
    EXPECT_FALSE(fs::exists(nas.tmp_for("a.txt")));
  }
}

TEST_F(NasSideTest, DeletionsGoToTheSharesKeepFolder) {
  clock.set_wall_ns(1'700'000'000 * SEC);
  put_at(share, "d/x.txt", "x");
  nas.remove_file("d/x.txt", tmp / "elsewhere");
  EXPECT_EQ(read_file(share / ".qvnsync-deleted/2023-11-14/d/x.txt"), "x");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  nas.remove_file("d/x.txt");  // already gone
  EXPECT_TRUE(nas.scan().files.empty());
  // A folder that now has the kept file's name: its files still go in.
  put_at(share, "d/x.txt/inner", "inner");
  nas.remove_file("d/x.txt/inner");
  EXPECT_EQ(read_file(share / ".qvnsync-deleted/2023-11-14/d/x.txt (1700000000)/inner"), "inner");
}

}  // namespace
}  // namespace qvn::test
