/*
 * Runs the update download end to end against a responder that plays back scripted HTTP answers. A
 * test queues its answers first, then calls download_and_verify with a freshly signed offer and a
 * configuration that points at the responder, the signer's key and a temporary root of the test's
 * own. Success is judged by the returned path, the bytes on disk and the requests the responder
 * saw. Failure is judged by the exception or its message, and by the temporary root being empty
 * again.
 */
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <numeric>

#include "qvnsync/api/sha256.h"
#include "qvnsync/service/updater.h"
#include "support/raw_responder.h"
#include "support/temp_dir.h"
#include "support/update_fixture.h"

namespace fs = std::filesystem;

namespace qvn::test {
namespace {

using Script = RawResponder::Script;

const std::string BAD_DIGEST = "The downloaded update didn't match its signature. Not installing it.";

class InstallerDownload : public ::testing::Test {
 protected:
  RawResponder raw;
  ReleaseSigner signer;
  TempDir tmp;

  // Built anew on each call, so a test can change its copy, as the stalled download does with the
  // time-out, without touching the other downloads.
  updater::UpdateConfig cfg() {
    updater::UpdateConfig c;
    c.server = raw.base_url();
    c.key = signer.key();
    c.temp_root = tmp.path();
    return c;
  }
  // The signed digest is that of `content`, whatever the responder later sends. A test gets a
  // mismatch by serving other bytes than it offered.
  Json offer(const std::string& content, const std::string& file = "Setup.exe",
             const std::string& url = "/dl/Setup.exe") {
    return signer.update_record(release("1.2.0", sha256_hex(content), file), url);
  }
  void serve(const std::string& content) {
    raw.push(Script().send(RawResponder::http(200, content, "application/octet-stream")));
  }
  // The fixture puts nothing else into this root, so an empty root proves that both the installer
  // and its private folder are gone.
  bool nothing_left() { return fs::is_empty(tmp.path()); }
};

std::string installer_bytes(std::size_t n) {
  std::string s(n, '\0');
  // The i / 7 term keeps the pattern from repeating every 256 bytes, so a piece lost, doubled or
  // swapped changes the content. For i = 7 the sum is 917 + 1 = 918, which is stored as 150.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST_F(InstallerDownload, WritesTheVerifiedInstallerIntoAFreshPrivateFolder) {
  // 2751473 bytes, more than two pieces of 1 MiB can hold, so the progress function has to be
  // called at least three times.
  const std::string exe = installer_bytes(2 * 1048576 + 654321);
  std::vector<std::int64_t> pieces;
  serve(exe);
  const std::string path = updater::download_and_verify(
      offer(exe), [&](std::int64_t n) { pieces.push_back(n); }, cfg());

  EXPECT_EQ(read_file(path), exe);
  EXPECT_EQ(fs::path(path).filename(), "Setup.exe");
  const fs::path folder = fs::path(path).parent_path();
  EXPECT_EQ(folder.parent_path(), tmp.path());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
#ifndef _WIN32  // Windows' access list: WinPrivateDir in tests/windows
  // lstat does not follow a link, so the mode is that of the folder itself. The mask 07777 also
  // keeps the set-id and sticky bits, so anything beyond plain owner access fails.
  struct stat st{};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
#endif
  // Progress adds up to the file, in pieces of at most 1 MiB.
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::int64_t{0}),
            static_cast<std::int64_t>(exe.size()));
  EXPECT_LE(*std::max_element(pieces.begin(), pieces.end()), 1048576);

  // Exactly server + url, with no header of our own.
  auto reqs = raw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/dl/Setup.exe");
  EXPECT_FALSE(reqs[0].header("User-Agent"));

  // The next download gets a folder of its own; the first stays untouched.
  serve(exe);
  const std::string again = updater::download_and_verify(offer(exe), {}, cfg());
  EXPECT_NE(fs::path(again).parent_path(), folder);
  EXPECT_EQ(read_file(path), exe);
}

TEST_F(InstallerDownload, NamesTheFileByTheLastComponentOfTheSignedName) {
  struct Case {
    const char* file;
    const char* name;
  } cases[] = {
      {"folder/Setup.EXE", "Setup.EXE"},
      {"C:Setup.exe", "Setup.exe"},
      {"a\\b\\x.exe", "x.exe"},
      {"C:\\Program Files\\Veltry Setup 1.2.exe", "Veltry Setup 1.2.exe"},
  };
  // Slash, backslash and drive colon each end a component on every platform, and the spelling of
  // what remains is kept, capitals in the extension included.
  for (const auto& c : cases) {
    serve("exe");
    const std::string path = updater::download_and_verify(offer("exe", c.file), {}, cfg());
    EXPECT_EQ(fs::path(path).filename(), c.name) << c.file;
    EXPECT_EQ(read_file(path), "exe");
  }
}

TEST_F(InstallerDownload, FollowsARedirect) {
  // Scripts are used up in order, one per request: the redirect first, then the file. The Location
  // has no host, so it must be resolved against the server first asked.
  raw.push(Script().send(RawResponder::http(302, "", "", {{"Location", "/mirror/Setup.exe"}})));
  serve("exe");
  const std::string path = updater::download_and_verify(offer("exe"), {}, cfg());
  EXPECT_EQ(read_file(path), "exe");
  auto reqs = raw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/mirror/Setup.exe");
}

TEST_F(InstallerDownload, AnErrorStatusFailsNamingItAndCreatesNothing) {
  raw.push(Script().send(RawResponder::http(404, "no such file", "text/plain")));
  EXPECT_EQ(update_error([&] { updater::download_and_verify(offer("exe"), {}, cfg()); }),
            "The update server answered HTTP 404 to the download.");
  EXPECT_TRUE(nothing_left());
}

TEST_F(InstallerDownload, EveryFailureAfterTheFirstByteRemovesFileAndFolder) {
  const std::string exe = installer_bytes(300000);
  std::string upper = sha256_hex(exe);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The upper-case digest is itself signed, so signature and offer agree and the refusal can come
  // from nothing but the comparison with the computed digest.
  const Json upper_offer = signer.update_record(release("1.2.0", upper, "Setup.exe"), "/dl/Setup.exe");

  // A body cut short: the HTTP layer's error.
  raw.push(Script()
               .send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + exe.substr(0, 1000))
               .close());
  EXPECT_THROW(updater::download_and_verify(offer(exe), {}, cfg()), BodyCutShort);
  EXPECT_TRUE(nothing_left());

  // Other bytes than the signed ones.
  serve(exe + "!");
  // The first 300000 bytes are right and one more follows, so the mismatch shows only after the
  // whole body has been read.
  EXPECT_EQ(update_error([&] { updater::download_and_verify(offer(exe), {}, cfg()); }), BAD_DIGEST);
  EXPECT_TRUE(nothing_left());

  // An upper-case digest passes the record check but never the download's.
  serve(exe);
  EXPECT_EQ(update_error([&] { updater::download_and_verify(upper_offer, {}, cfg()); }), BAD_DIGEST);
  EXPECT_TRUE(nothing_left());

  // The caller gives up from its progress function.
  serve(exe);
  EXPECT_THROW(updater::download_and_verify(offer(exe), [](std::int64_t) { throw Interrupted(); },
                                            cfg()),
               Interrupted);
  EXPECT_TRUE(nothing_left());

  // The caller gives up while the server stalls in the middle of the body:
  // the stop test still runs, long before the download's time-out.
  raw.push(Script()
               .send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + exe.substr(0, 1000))
               .stall());
  // Set by the first progress call, so the stop test answers true only once part of the body has
  // arrived and there is something to remove.
  std::atomic<bool> give_up{false};
  updater::UpdateConfig slow = cfg();
  slow.download_timeout = 600;
  EXPECT_THROW(updater::download_and_verify(
                   offer(exe), [&](std::int64_t) { give_up = true; }, slow,
                   [&] { return give_up.load(); }),
               Interrupted);
  // Comes after the download has ended, so the stalled body could not have gone on and finished
  // it.
  raw.release();
  EXPECT_TRUE(nothing_left());
}

}  // namespace
}  // namespace qvn::test
