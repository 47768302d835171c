// How the platform layer names files to Win32 (platform/win_path.h).
#include "qvnsync/platform/win_path.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include "qvnsync/platform/fs.h"
#include "windows/win_kit.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

TEST(WinLongPath, EveryPathGoesToWin32InTheLongForm) {
  struct Case {
    std::wstring given, want;
  };
  const Case cases[] = {
      {L"C:\\a\\b.txt", L"\\\\?\\C:\\a\\b.txt"},
      {L"C:/a/b/../c/./d", L"\\\\?\\C:\\a\\c\\d"},  // as Win32 resolves a plain path
      {L"\\\\server\\share\\dir\\f", L"\\\\?\\UNC\\server\\share\\dir\\f"},
      {L"//server/share/f", L"\\\\?\\UNC\\server\\share\\f"},
      {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(long_path(c.given), c.want) << fs::path(c.given);
  // A relative path is resolved against the working folder first.
  EXPECT_EQ(long_path(L"rel\\x"), L"\\\\?\\" + (fs::current_path() / L"rel\\x").native());
}

// In the long form Win32 takes a path as it is. A plain path would lose
// the trailing dot of "dir." and reach "dir", another folder (such names
// come from other systems: a share served by Linux, a Linux subsystem).
TEST(WinLongPath, AFolderIsReachedByItsExactName) {
  wintest::TempDir tmp;
  fs::create_directory(tmp / "dir");
  wintest::write_file(tmp / "dir/in-dir", "x");
  const std::wstring dotted = L"\\\\?\\" + (tmp.path() / L"dir.").native();
  ASSERT_TRUE(CreateDirectoryW(dotted.c_str(), nullptr));
  const fs::path p = tmp.path() / L"dir.";
  std::vector<std::string> names;
  for (auto& e : Dir::open(p).list()) names.push_back(e.name);
  EXPECT_TRUE(names.empty()) << "listed " << names.size() << " entries of another folder";
  EXPECT_NE(lstat_ns(p)->ino, lstat_ns(tmp / "dir")->ino);
  RemoveDirectoryW(dotted.c_str());
}

TEST(WinKindOf, OnlySymbolicLinksAndJunctionsAreLinks) {
  constexpr unsigned long R = FILE_ATTRIBUTE_REPARSE_POINT, D = FILE_ATTRIBUTE_DIRECTORY,
                          A = FILE_ATTRIBUTE_ARCHIVE, S = FILE_ATTRIBUTE_SPARSE_FILE;
  constexpr unsigned long kRecallOnDataAccess = 0x00400000, kRecallOnOpen = 0x00040000;
  struct Case {
    unsigned long attributes, tag;
    FileKind kind;
    bool elsewhere;
  };
  const Case cases[] = {
      {A, 0, FileKind::Regular, false},
      {D, 0, FileKind::Directory, false},
      {R | A, IO_REPARSE_TAG_SYMLINK, FileKind::Symlink, false},
      {R | D, IO_REPARSE_TAG_SYMLINK, FileKind::Symlink, false},
      {R | D, IO_REPARSE_TAG_MOUNT_POINT, FileKind::Symlink, false},  // a junction
      {R | A | S, IO_REPARSE_TAG_DEDUP, FileKind::Regular, false},    // a deduplicated file
      {R | A, IO_REPARSE_TAG_CLOUD, FileKind::Regular, false},        // a cloud file, here
      {R | D, IO_REPARSE_TAG_CLOUD, FileKind::Directory, false},      // a sync program's folder
      {R | A | kRecallOnDataAccess, IO_REPARSE_TAG_CLOUD, FileKind::Regular, true},
      {R | A | kRecallOnOpen, IO_REPARSE_TAG_CLOUD, FileKind::Regular, true},
      {A | FILE_ATTRIBUTE_OFFLINE, 0, FileKind::Regular, true},
      // A folder whose listing is elsewhere is fetched when it is listed.
      {R | D | kRecallOnOpen, IO_REPARSE_TAG_CLOUD, FileKind::Directory, false},
      {A, IO_REPARSE_TAG_SYMLINK, FileKind::Regular, false},  // a tag without the attribute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.attributes << " tag " << c.tag);
    EXPECT_EQ(kind_of(c.attributes, c.tag), c.kind);
    EXPECT_EQ(content_elsewhere(c.attributes), c.elsewhere);
  }
}

// A reparse point that is no link (as deduplication and cloud files make)
// is listed and read as the file it is; Windows then refuses the read
// when no filter serves the tag, which is an error, never a missing file.
TEST(WinKindOf, AReparsePointThatIsNoLinkIsListedAsAFile) {
  wintest::TempDir tmp;
  wintest::write_file(tmp / "f", "data");
  HANDLE h = CreateFileW((tmp / "f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A third-party tag: a GUID and no data.
  REPARSE_GUID_DATA_BUFFER rp{};
  rp.ReparseTag = 0x00001234;
  rp.ReparseGuid = {0x1b2c3d4e, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  DWORD n = 0;
  const BOOL made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &rp,
                                    REPARSE_GUID_DATA_BUFFER_HEADER_SIZE, nullptr, 0, &n, nullptr);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!made)
    GTEST_SKIP() << "Wine: FSCTL_SET_REPARSE_POINT makes no reparse point (error " << err << ")";
  Dir d = Dir::open(tmp.path());
  ASSERT_EQ(d.list().size(), 1u);
  EXPECT_EQ(d.list()[0].kind, FileKind::Regular);
  EXPECT_EQ(d.stat("f")->kind, FileKind::Regular);
  EXPECT_EQ(lstat_ns(tmp / "f")->kind, FileKind::Regular);
  try {
    d.open_read("f");
  } catch (const std::system_error& e) {
    EXPECT_NE(e.code(), std::errc::no_such_file_or_directory) << e.what();
    EXPECT_NE(e.code(), std::errc::too_many_symbolic_link_levels) << e.what();
  }
}

// A file marked as having its content elsewhere (offline, as Windows marks
// files whose content a storage service holds) is never opened for its
// content, and its status read says why rather than "not there".
TEST(WinKindOf, AFileWhoseContentIsElsewhereIsRefusedNotReadAndNotMissing) {
  wintest::TempDir tmp;
  wintest::write_file(tmp / "remote.txt", "data");
  SetFileAttributesW((tmp / "remote.txt").c_str(), FILE_ATTRIBUTE_OFFLINE);
  const DWORD attrs = GetFileAttributesW((tmp / "remote.txt").c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_OFFLINE))
    GTEST_SKIP() << "Wine: SetFileAttributesW does not keep FILE_ATTRIBUTE_OFFLINE";
  Dir d = Dir::open(tmp.path());
  ASSERT_EQ(d.list().size(), 1u);
  EXPECT_EQ(d.list()[0].kind, FileKind::Unknown);  // left to the status read
  const std::error_code elsewhere = content_elsewhere_error();
  auto code_of = [](auto&& f) -> std::error_code {
    try {
      f();
    } catch (const std::system_error& e) {
      return e.code();
    }
    return {};
  };
  EXPECT_EQ(code_of([&] { d.stat("remote.txt"); }), elsewhere);
  EXPECT_EQ(code_of([&] { d.open_read("remote.txt"); }), elsewhere);
  EXPECT_EQ(code_of([&] { lstat_ns(tmp / "remote.txt"); }), elsewhere);
  EXPECT_EQ(code_of([&] { open_read(tmp / "remote.txt"); }), elsewhere);
  SetFileAttributesW((tmp / "remote.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace qvn::platform
