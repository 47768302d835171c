#pragma once
// Helpers of the Windows platform tests: temporary folders, small file
// helpers, and the probes of what the Wine the tests run under cannot do.
// Each probe calls the bare Win32 function, so a skip states a limit that
// was seen, never one assumed.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::wintest {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view utf8_rel) const;

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);
bool present(const std::filesystem::path& p);  // anything there, by its exact name
// The names in folder `dir` as the system spells them, "." and ".." left out, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// --- what Wine 8.0 does not do as Windows does; each is empty when the
// system does it, else the text of the limit for the skip message.
std::string limit_subtree_watch();       // ReadDirectoryChangesW, bWatchSubtree
std::string limit_file_operation();      // IFileOperation (the Recycle Bin)
std::string limit_symbolic_links();      // CreateSymbolicLinkW
std::string limit_access_lists();        // a protected access list on a new folder
std::string limit_case_only_rename();    // MoveFileExW "a" -> "A"
std::string limit_max_path();            // plain paths of 260 characters and more
// DPAPI: one of the single-bit changes in a blob's first `header` bytes
// that CryptUnprotectData accepts, or empty when it refuses them all.
std::string limit_dpapi_header(std::size_t header);

}  // namespace qvn::wintest

// Skips the rest of a test, naming the limit, when the probe finds one.
#define SKIP_WHERE_WINE_LACKS(probe)                              \
  if (const std::string wine_limit_ = (probe); !wine_limit_.empty()) \
  GTEST_SKIP() << "Wine: " << wine_limit_
