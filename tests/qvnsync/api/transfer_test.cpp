// Resumable downloads and chunked uploads against the stand-in, with every
// retry sleep in virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "api_test_util.h"
#include "qvnsync/api/files_api.h"
#include "qvnsync/api/sha256.h"
#include "support/fake_clock.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"

namespace qvn::test {
namespace {

namespace fs = std::filesystem;
using Fault = FakeFiles::Fault;

// Deterministic bytes that differ from one seed to the next.
std::string bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  // A xorshift generator: a nonzero state stays nonzero, so it can't get stuck on zeros. The
  // length plays no part in the stream, so bytes(1500, 8) is exactly the start of bytes(3000, 8).
  std::uint32_t x = 2463534242u + seed * 7919u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

// A FakeClock that lets a test act when the client sleeps.
class HookClock : public FakeClock {
 public:
  std::function<void(double)> on_sleep;
  // The base class runs first, so the wait is already with FakeClock when the hook runs. The hook
  // acts before the client's next attempt, which lets a test swap faults between two tries.
  void sleep(double s) override {
    FakeClock::sleep(s);
    if (on_sleep) on_sleep(s);
  }
};

// Each test gets a fresh server, account and signed-in client. The api member is declared last, so
// it is destroyed first, before the clock and the server it works with.
class TransferTest : public testing::Test {
 protected:
  TransferTest() {
    files.add_account("ann", "pw");
    token = files.issue_token("ann");
    api = std::make_unique<FilesAPI>(files.base_url(), token, 60, clock);
  }
  std::int64_t sum(const std::vector<std::int64_t>& v) {
    return std::accumulate(v.begin(), v.end(), std::int64_t{0});
  }
  // The returned function holds a reference to the vector, so the vector must outlive the options
  // that carry it.
  ProgressFn record(std::vector<std::int64_t>& into) {
    return [&into](std::int64_t n) { into.push_back(n); };
  }

  FakeFiles files;
  HookClock clock;
  TempDir dir;
  std::string token;
  std::unique_ptr<FilesAPI> api;
};

// --- download ----------------------------------------------------------------

class DownloadTest : public TransferTest {
 protected:
  DownloadTest() : content(bytes(2000)), fid(files.add_file(std::nullopt, "a.bin", content)) {}
  const std::string content;
  const Id fid;
  const fs::path dest = dir / ".qvndl-a.bin";
};

TEST_F(DownloadTest, ResumesAPartialFileWithARange) {
  // With 700 of 2000 bytes on disk, the client asks from offset 700 and reports 1300 as progress.
  // The returned digest still covers the whole file, so the bytes already on disk have to be part
  // of it.
  write_file(dest, content.substr(0, 700));
  std::vector<std::int64_t> prog;
  DownloadOptions o;
  o.progress = record(prog);
  EXPECT_EQ(api->download(fid, dest, o), sha256_hex(content));
  EXPECT_EQ(read_file(dest), content);
  EXPECT_EQ(sum(prog), 1300);  // only the bytes fetched now
  auto reqs = files.requests("download");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Range"), "bytes=700-");
  EXPECT_EQ(reqs[0].query, (FakeFiles::Pairs{{"op", "download"}, {"id", fid.to_query()}}));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + token);
  // Offsets and digests count the file's own bytes, so the client must not invite a compressed
  // answer.
  EXPECT_FALSE(reqs[0].header("Accept-Encoding"));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(DownloadTest, AWholeAnswerToARangeRewritesFromTheStart) {
  // The server now answers a range request with the full file. Appending that to the 700 bytes on
  // disk would give 2700 bytes, so the client has to drop them and count all 2000 as fetched.
  files.set_ignore_range(true);
  write_file(dest, std::string(700, 'x'));  // not even a prefix of the file
  std::vector<std::int64_t> prog;
  DownloadOptions o;
  o.progress = record(prog);
  api->download(fid, dest, o);
  EXPECT_EQ(read_file(dest), content);
  EXPECT_EQ(sum(prog), 2000);
}

TEST_F(DownloadTest, EmptyFilesAreNotResumedAndEmptyBodiesStillCreateTheFile) {
  write_file(dest, "");
  api->download(fid, dest);
  EXPECT_FALSE(files.requests("download")[0].header("Range"));
  EXPECT_EQ(read_file(dest), content);

  Id empty = files.add_file(std::nullopt, "empty", "");
  // An empty body brings no piece to write, yet the nine old bytes must go. Truncating the file
  // can't be left to the arrival of the first piece.
  write_file(dest, "old bytes");
  files.set_ignore_range(true);
  EXPECT_EQ(api->download(empty, dest), sha256_hex(""));
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
}

TEST_F(DownloadTest, VersionsAreFetchedWholeWithoutARange) {
  // The new content pushes the original 2000 bytes into the version list, where the entry at index
  // 0 is the one fetched below.
  files.add_version(fid, "newer");
  Json vers = api->versions(fid);
  Id vid = Id::from_json(vers["versions"][0]["id"]);
  // These 700 bytes are a true prefix of the version, so resuming would have worked by luck. The
  // client still sends no range and rewrites the file from the start.
  write_file(dest, content.substr(0, 700));
  DownloadOptions o;
  o.version_id = vid;
  o.expect_sha = vers["versions"][0]["sha256"].get<std::string>();
  EXPECT_EQ(api->download(fid, dest, o), sha256_hex(content));
  EXPECT_EQ(read_file(dest), content);
  auto r = files.requests("download_version");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].header("Range"));
  EXPECT_EQ(r[0].query, (FakeFiles::Pairs{{"op", "download_version"},
                                          {"id", fid.to_query()},
                                          {"version_id", vid.to_query()}}));
}

TEST_F(DownloadTest, UnservableRangeDeletesThePartialFileAndStartsOverAtOnce) {
  write_file(dest, bytes(3000, 9));  // longer than the file itself
  EXPECT_EQ(api->download(fid, dest), sha256_hex(content));
  EXPECT_EQ(read_file(dest), content);
  auto reqs = files.requests("download");
  // The first request asks from 3000, past the end of a 2000-byte file, and is refused. The second
  // carries no range, and no sleep lies between them because the refusal isn't counted as a lost
  // connection.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Range"), "bytes=3000-");
  EXPECT_FALSE(reqs[1].header("Range"));
  EXPECT_TRUE(clock.sleeps().empty());

  // A 416 with nothing on disk to delete is no reason to give up.
  fs::remove(dest);
  files.fault("download", Fault::answer(416, "", "text/plain"));
  EXPECT_EQ(api->download(fid, dest), sha256_hex(content));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(DownloadTest, NeverWritesThroughALinkAtTheDestination) {
  files.add_version(fid, "newer");
  const Id vid = Id::from_json(api->versions(fid)["versions"][0]["id"]);
  const fs::path outside = dir / "outside.txt";
  struct Case {
    std::string before;
    bool version;
  };
  // Nothing yet (a fresh download), a piece to resume ("newer" is the
  // current content), and an old version fetched whole.
  for (const Case& c : {Case{"", false}, Case{"ne", false}, Case{"old", true}}) {
    // The target is written before the link is made, and the link is replaced for each case, so
    // the three cases don't affect one another.
    write_file(outside, c.before);
    fs::remove(dest);
    fs::create_symlink(outside, dest);
    DownloadOptions o;
    if (c.version) o.version_id = vid;
    try {
      api->download(fid, dest, o);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      // ELOOP is what POSIX open reports when told not to follow a link and the last part of the
      // path is one. It arrives as a system_error, not an ApiError, so it isn't mistaken for a
      // server fault.
      EXPECT_EQ(e.code().value(), ELOOP) << e.what();
    }
    EXPECT_EQ(read_file(outside), c.before);
    EXPECT_TRUE(fs::is_symlink(dest));
  }
  auto reqs = files.requests("download");
  // Only two, because the version case goes out under another operation name. The second request
  // resumes after the two bytes of "ne", which the client measured through the link before
  // refusing to write.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Range"), "bytes=2-");
}

TEST_F(DownloadTest, CutBodyResumesAfterAShortSleep) {
  // The connection drops after 1200 of 2000 bytes. Those stay on disk, the client waits 2 s and
  // asks for the rest from 1200, so progress adds up to 1200 + 800 with nothing counted twice.
  files.fault("download", Fault::cut(1200));
  std::vector<std::int64_t> prog;
  DownloadOptions o;
  o.progress = record(prog);
  EXPECT_EQ(api->download(fid, dest, o), sha256_hex(content));
  EXPECT_EQ(read_file(dest), content);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{2}));
  auto reqs = files.requests("download");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Range"), "bytes=1200-");
  EXPECT_EQ(sum(prog), 2000);
}

TEST_F(DownloadTest, FiveTransportFailuresEndOffline) {
  write_file(dest, content.substr(0, 100));
  // A repeat of -1 keeps the fault in place for every attempt, so the client has to stop by
  // itself. Each wait is 2 s longer than the one before, 30 s of virtual time in all.
  files.fault("download", Fault::close_connection().repeat(-1));
  ApiError e = expect_api_error([&] { api->download(fid, dest); });
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.kind, "offline");
  EXPECT_STREQ(e.what(), "Download kept failing; will retry later.");
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{2, 4, 6, 8, 10}));
  EXPECT_EQ(read_file(dest), content.substr(0, 100));  // kept for next time
}

TEST_F(DownloadTest, WrongContentRangeIsNeverAppended) {
  write_file(dest, content.substr(0, 700));
  // The client asks from 700 but gets bytes 0 to 1299. Appended, they would make 700 + 1300 = 2000
  // bytes, the right length with the wrong content, so only the Content-Range header gives it
  // away. The answer counts as a failed try and is followed by the usual 2 s wait.
  Fault f = Fault::answer(206, content.substr(0, 1300), "application/octet-stream");
  f.headers = {{"Content-Range", "bytes 0-1299/2000"}};
  files.fault("download", f);
  EXPECT_EQ(api->download(fid, dest), sha256_hex(content));
  EXPECT_EQ(read_file(dest), content);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{2}));
  EXPECT_EQ(files.requests("download").size(), 2u);
}

TEST_F(DownloadTest, DigestRules) {
  const std::string good = sha256_hex(content);
  const std::string bad = sha256_hex("something else");
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::optional<std::string> expect;
    std::optional<std::string> header;  // nullopt: the server sends none
    bool ok;
  };
  // A non-empty expected digest decides alone; otherwise the header does, and with neither the
  // download passes unchecked. The comparison is exact text, so the same digest in upper case
  // fails.
  const std::vector<Case> cases = {
      {"expected digest wins over the header", good, bad, true},
      {"expected digest differs", bad, good, false},
      {"header alone differs", std::nullopt, bad, false},
      {"header alone matches", std::nullopt, good, true},
      {"no digest at all", std::nullopt, std::nullopt, true},
      {"empty expectation falls back to the header", std::string(), bad, false},
      {"upper-case expectation", upper, std::nullopt, false},
  };
  // The server's own digest header is switched off, so the only one the client can see is the one
  // a case adds through its fault.
  files.set_sha_header(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dest);
    if (c.header) files.fault("download", Fault::header("X-QVN-SHA256", *c.header));
    DownloadOptions o;
    o.expect_sha = c.expect;
    if (c.ok) {
      EXPECT_EQ(api->download(fid, dest, o), good);
      EXPECT_EQ(read_file(dest), content);
    } else {
      ApiError e = expect_api_error([&] { api->download(fid, dest, o); });
      EXPECT_EQ(e.kind, "checksum");
      EXPECT_EQ(e.status, 0);
      EXPECT_STREQ(e.what(), "Downloaded file did not match its checksum; will retry.");
      // A file with the wrong digest is deleted, as the next try would otherwise resume from its
      // bad bytes.
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

TEST_F(DownloadTest, StopAtTheFirstPieceWritesNothing) {
  DownloadOptions o;
  int polls = 0;
  // True from the very first poll, and it stays true for the second download below.
  o.stop = [&] { return ++polls > 0; };
  EXPECT_THROW(api->download(fid, dest, o), Interrupted);
  EXPECT_TRUE(fs::exists(dest));  // opened for rewriting, then stopped
  EXPECT_EQ(fs::file_size(dest), 0u);

  // A resumed file isn't emptied on opening, so stopping before the first piece leaves all 700
  // bytes for a later resume, unlike the fresh download above.
  write_file(dest, content.substr(0, 700));
  EXPECT_THROW(api->download(fid, dest, o), Interrupted);
  EXPECT_EQ(read_file(dest), content.substr(0, 700));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(DownloadTest, RefusedTokenLeavesThePartialFileAlone) {
  write_file(dest, content.substr(0, 700));
  files.revoke_token(token);
  EXPECT_THROW(api->download(fid, dest), AuthError);
  EXPECT_EQ(read_file(dest), content.substr(0, 700));
  // One request only: a refused token ends the download without retries, since waiting wouldn't
  // make the token valid.
  EXPECT_EQ(files.requests("download").size(), 1u);

  // The token is still revoked, but the fault answers in place of the server, so the client sees
  // 404. That too ends the call and keeps the 700 bytes.
  files.fault("download", Fault::error(404, "not_found", "The file was not found."));
  ApiError e = expect_api_error([&] { api->download(fid, dest); });
  EXPECT_EQ(e.kind, "not_found");
  EXPECT_EQ(read_file(dest), content.substr(0, 700));
}

TEST_F(DownloadTest, HugeErrorAnswerIsNotReadIntoMemory) {
  // A well-formed error answer, only too large: read whole, it would give
  // the server's own kind.
  Json big = Json::parse(R"({"ok":false,"kind":"quota","error":"Full."})");
  big["padding"] = std::string(5 * 1024 * 1024, 'e');
  files.fault("download", Fault::answer(500, big.dump()));
  ApiError e = expect_api_error([&] { api->download(fid, dest); });
  EXPECT_EQ(e.kind, "server");
  EXPECT_EQ(e.status, 500);
  // The body of an error answer must not end up in the destination file.
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadTest, EndlessRangeRefusalIsAServerErrorAndHearsStop) {
  write_file(dest, content.substr(0, 700));
  // An ordinary 416 leads to a fresh request without a range. Here the body has no end, so the
  // client must give up reading it and report the 416 itself, with no second request and no wait.
  files.fault("download", Fault::endless_body(416, "", "text/plain"));
  ApiError e = expect_api_error([&] { api->download(fid, dest); });
  EXPECT_EQ(e.kind, "server");
  EXPECT_EQ(e.status, 416);
  EXPECT_EQ(files.requests("download").size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());

  // Stop is heard while such a body is read, as while a file arrives.
  DownloadOptions o;
  o.stop = [] { return true; };
  files.fault("download", Fault::endless_body(416, "", "text/plain"));
  EXPECT_THROW(api->download(fid, dest, o), Interrupted);
  EXPECT_EQ(read_file(dest), content.substr(0, 700));
}

TEST_F(DownloadTest, WriteFailureIsAnOsErrorAndNotRetried) {
  // A directory can't be opened for writing. That is a local problem, which waiting for the server
  // can't cure, so the error leaves the retry loop at once.
  fs::create_directory(dest);  // a folder where the file should go
  EXPECT_THROW(api->download(fid, dest), std::system_error);
  EXPECT_TRUE(clock.sleeps().empty());
}

// --- upload --------------------------------------------------------------------

class UploadTest : public TransferTest {
 protected:
  fs::path put(const std::string& name, const std::string& data) {
    fs::path p = dir / name;
    write_file(p, data);
    return p;
  }
  // Lists offsets in the order the server got them, refused chunks included, so a test can see
  // each step back. A request without an offset shows up as -1.
  std::vector<std::int64_t> chunk_offsets() {
    std::vector<std::int64_t> out;
    for (const auto& r : files.requests("upload_chunk"))
      out.push_back(std::stoll(r.param("offset").value_or("-1")));
    return out;
  }
};

TEST_F(UploadTest, NewFileGoesUpInChunksWithTheRightRequests) {
  // The server sets the chunk size: 2500 bytes go up as 1000, 1000 and 500, at offsets 0, 1000 and
  // 2000. Progress is reported once for each chunk.
  files.set_chunk_size(Json(1000));
  const std::string data = bytes(2500, 2);
  const std::string sha = sha256_hex(data);
  Id docs = files.add_folder(std::nullopt, "Docs");
  std::vector<std::int64_t> prog;
  UploadOptions o;
  o.folder_id = docs;
  o.name = "b.bin";
  o.progress = record(prog);
  Json rec = api->upload(put("b.bin", data), sha, 2500, o);
  EXPECT_EQ(rec["sha256"], sha);
  EXPECT_EQ(rec["name"], "b.bin");
  EXPECT_EQ(files.content(Id::from_json(rec["id"])), data);
  EXPECT_EQ(prog, (std::vector<std::int64_t>{1000, 1000, 500}));

  auto start = files.requests("upload_start");
  ASSERT_EQ(start.size(), 1u);
  // Compared as text, so the order of the keys and the JSON form of the folder id are both part of
  // what is checked.
  EXPECT_EQ(start[0].body, R"({"size":2500,"sha256":")" + sha + R"(","folder_id":)" +
                               docs.to_json().dump() + R"(,"name":"b.bin"})");
  auto chunks = files.requests("upload_chunk");
  ASSERT_EQ(chunks.size(), 3u);
  const std::string upload_id = chunks[0].param("upload").value_or("");
  for (const auto& c : chunks) {
    EXPECT_EQ(c.method, "PUT");
    EXPECT_EQ(c.header("Content-Type"), "application/octet-stream");
    // libcurl may add "Expect: 100-continue" to a request with a body and hold the body back until
    // the server answers, which would delay chunks.
    EXPECT_FALSE(c.header("Expect"));
    EXPECT_EQ(c.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(c.query[0], (std::pair<std::string, std::string>{"op", "upload_chunk"}));
    EXPECT_EQ(c.query[1].first, "upload");
    EXPECT_EQ(c.query[2].first, "offset");
  }
  EXPECT_EQ(chunk_offsets(), (std::vector<std::int64_t>{0, 1000, 2000}));
  EXPECT_EQ(chunks[2].body, data.substr(2000));
  auto fin = files.requests("upload_finish");
  ASSERT_EQ(fin.size(), 1u);
  // The same upload id travels in two forms: as a JSON value in the finish body and as query text
  // in the chunk requests.
  EXPECT_EQ(Json::parse(fin[0].body).at("upload").dump(),
            files.uploads()[0].id.to_json().dump());
  EXPECT_EQ(upload_id, files.uploads()[0].id.to_query());
}

TEST_F(UploadTest, ReplaceFormNamesTheFileAndTheBase) {
  Id f = files.add_file(std::nullopt, "c.txt", "old");
  const std::string base = files.file(f)->sha256;
  const std::string data = "new content";
  UploadOptions o;
  // Setting replace_id selects the other form of the start request: the file id and base digest
  // take the place of folder_id and name.
  o.replace_id = f;
  o.base_sha = base;
  Json rec = api->upload(put("c.txt", data), sha256_hex(data), 11, o);
  EXPECT_EQ(rec["id"], f.to_json());
  EXPECT_EQ(files.content(f), data);
  EXPECT_EQ(files.requests("upload_start")[0].body,
            R"({"size":11,"sha256":")" + sha256_hex(data) + R"(","replace_file_id":)" +
                f.to_json().dump() + R"(,"base_sha256":")" + base + R"("})");

  // A stale base is refused as a conflict; no base at all is sent as null.
  files.clear_requests();
  o.base_sha = base;
  // The upload above already replaced "old", so the same base digest no longer matches the file's
  // current content.
  EXPECT_EQ(expect_api_error([&] {
              api->upload(put("d.txt", "third"), sha256_hex("third"), 5, o);
            }).kind,
            "conflict");
  o.base_sha.reset();
  o.replace_id = Id("");  // an empty text still selects the replace form
  expect_api_error([&] { api->upload(put("d.txt", "third"), sha256_hex("third"), 5, o); });
  // What became of that last upload doesn't matter here; only the body the server received is
  // looked at.
  Json body = files.requests("upload_start").back().json();
  EXPECT_EQ(body["replace_file_id"], "");
  EXPECT_TRUE(body["base_sha256"].is_null());
  EXPECT_FALSE(body.contains("folder_id"));
}

TEST_F(UploadTest, KnownContentNeedsNoBytesAndNoSourceFile) {
  const std::string data = "already there";
  files.add_file(std::nullopt, "x.txt", data);
  std::vector<std::int64_t> prog;
  UploadOptions o;
  o.name = "y.txt";
  o.progress = record(prog);
  // The start request carries the digest, and the server answers with a finished record because it
  // holds that content already. The client returns before opening the source, so a path that
  // doesn't exist goes unnoticed.
  Json rec = api->upload(dir / "missing", sha256_hex(data), 13, o);
  EXPECT_EQ(rec["sha256"], sha256_hex(data));
  EXPECT_TRUE(files.requests("upload_chunk").empty());
  EXPECT_TRUE(prog.empty());
}

TEST_F(UploadTest, EmptyFileSendsNoChunkButNeedsItsSource) {
  UploadOptions o;
  o.name = "empty.txt";
  Json rec = api->upload(put("empty.txt", ""), sha256_hex(""), 0, o);
  EXPECT_EQ(rec["size"], 0);
  EXPECT_TRUE(files.requests("upload_chunk").empty());
  EXPECT_EQ(files.requests("upload_finish").size(), 1u);
  // The upload above made the empty content known, so without this the server would answer from
  // its digest as in the previous test. The source is opened even when there are no bytes to read,
  // hence the system_error.
  files.set_dedupe(false);  // so the server asks for the (missing) bytes
  EXPECT_THROW(api->upload(dir / "missing", sha256_hex(""), 0, o), std::system_error);
}

TEST_F(UploadTest, ServerKeepingHalfOfEachChunkIsFedFromItsCount) {
  files.set_chunk_size(Json(1000));
  // The server keeps 500 bytes of each 1000-byte chunk and says so, and the client goes on from
  // that count instead of from what it sent. Five chunks of 1000 and a last one of 500 make 5500
  // bytes sent for a 3000-byte file.
  files.set_chunk_keep(500);
  const std::string data = bytes(3000, 3);
  std::vector<std::int64_t> prog;
  UploadOptions o;
  o.name = "half.bin";
  o.progress = record(prog);
  Json rec = api->upload(put("half.bin", data), sha256_hex(data), 3000, o);
  EXPECT_EQ(files.content(Id::from_json(rec["id"])), data);
  EXPECT_EQ(chunk_offsets(), (std::vector<std::int64_t>{0, 500, 1000, 1500, 2000, 2500}));
  EXPECT_EQ(sum(prog), 5500);  // bytes sent twice are counted twice
}

TEST_F(UploadTest, ConnectionFailuresSleepThenGiveUpOnTheSixth) {
  files.fault("upload_chunk", Fault::close_connection().repeat(-1));
  UploadOptions o;
  o.name = "f.bin";
  const std::string data = bytes(100, 4);
  ApiError e = expect_api_error([&] { api->upload(put("f.bin", data), sha256_hex(data), 100, o); });
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.kind, "offline");
  EXPECT_STREQ(e.what(), "Upload kept failing; will retry later.");
  // Five failures are each followed by a longer wait and then a status query asking how much the
  // server holds. The sixth failure ends the upload without another wait.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{2, 4, 6, 8, 10}));
  EXPECT_EQ(files.requests("upload_status").size(), 5u);
}

TEST_F(UploadTest, AnAcceptedChunkStartsTheFailureCountAgain) {
  files.set_chunk_size(Json(1000));
  const auto fail_chunks = [&] {
    files.fault("upload_chunk", Fault::close_connection().repeat(-1));
  };
  fail_chunks();
  // The hook can match a whole 10 s wait because no stop function is set; with one, waits are cut
  // into slices.
  clock.on_sleep = [&](double s) {
    if (s == 10) files.clear_faults();  // the fifth failure in a row
  };
  UploadOptions o;
  o.name = "g.bin";
  int accepted = 0;
  // Runs when the first chunk is accepted and breaks the connection again for the second. Each
  // chunk thus fails five times and passes on its sixth try. Ten failures in one upload would be
  // too many if an accepted chunk didn't reset the count.
  o.progress = [&](std::int64_t) {
    if (++accepted == 1) fail_chunks();
  };
  const std::string data = bytes(2000, 5);
  Json rec = api->upload(put("g.bin", data), sha256_hex(data), 2000, o);
  EXPECT_EQ(files.content(Id::from_json(rec["id"])), data);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{2, 4, 6, 8, 10, 2, 4, 6, 8, 10}));
}

TEST_F(UploadTest, FailingStatusQueryIsIgnored) {
  files.set_chunk_size(Json(1000));
  files.fault("upload_chunk", Fault::close_connection().repeat(-1));
  files.fault("upload_status", Fault::error(401, "auth", "Please sign in again."));
  clock.on_sleep = [&](double) {  // the chunk will go through next time
    // Clearing removes both faults, so the status fault has to be set again. The status query
    // comes after the wait, so it still gets the 401. On a chunk that answer would end the upload,
    // but here the client just sends the chunk again.
    files.clear_faults();
    files.fault("upload_status", Fault::error(401, "auth", "Please sign in again."));
  };
  UploadOptions o;
  o.name = "h.bin";
  const std::string data = bytes(1500, 6);
  Json rec = api->upload(put("h.bin", data), sha256_hex(data), 1500, o);
  EXPECT_EQ(files.content(Id::from_json(rec["id"])), data);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{2}));
  EXPECT_EQ(files.requests("upload_status").size(), 1u);
}

TEST_F(UploadTest, RangeRefusalsMoveTheOffsetToTheServersCount) {
  files.set_chunk_size(Json(1000));
  UploadOptions o;
  o.name = "i.bin";
  int accepted = 0;
  // Setting the fault once the first chunk is accepted makes it hit the second, at offset 1000.
  o.progress = [&](std::int64_t) {
    if (++accepted == 1) files.fault("upload_chunk", Fault::answer(416, R"({"ok":false})"));
  };
  const std::string data = bytes(3000, 7);
  Json rec = api->upload(put("i.bin", data), sha256_hex(data), 3000, o);
  EXPECT_EQ(files.content(Id::from_json(rec["id"])), data);
  // 416 without a count restarts at 0; the server's own 416 then says 1000.
  EXPECT_EQ(chunk_offsets(), (std::vector<std::int64_t>{0, 1000, 0, 1000, 2000}));
  // A refused offset is corrected from the server's answer straight away, without the waits used
  // for lost connections.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(UploadTest, EndlessRangeRefusalsGiveUp) {
  // The count in the refusal equals the offset just sent, so following it leads nowhere. The
  // client must count such rounds and end after the fifth.
  files.fault("upload_chunk", Fault::answer(416, R"({"received":0})").repeat(-1));
  UploadOptions o;
  o.name = "j.bin";
  ApiError e = expect_api_error([&] { api->upload(put("j.bin", "abc"), sha256_hex("abc"), 3, o); });
  EXPECT_EQ(e.kind, "offline");
  EXPECT_STREQ(e.what(), "Upload kept failing; will retry later.");
  EXPECT_EQ(files.requests("upload_chunk").size(), 5u);
}

TEST_F(UploadTest, AcceptedChunksThatNeverMoveTheCountGiveUp) {
  // These answers report success, yet the server's count stays at 0. The client has to judge by
  // the count and not by the status, or it would send the same three bytes forever.
  files.fault("upload_chunk", Fault::answer(200, R"({"ok":true,"received":0})").repeat(-1));
  UploadOptions o;
  o.name = "s.bin";
  // A guard so that a client that never gives up fails instead of hanging.
  o.stop = [&] { return files.requests("upload_chunk").size() >= 50; };
  ApiError e = expect_api_error([&] { api->upload(put("s.bin", "abc"), sha256_hex("abc"), 3, o); });
  EXPECT_EQ(e.kind, "offline");
  EXPECT_STREQ(e.what(), "Upload kept failing; will retry later.");
  EXPECT_EQ(files.requests("upload_chunk").size(), 5u);
  EXPECT_TRUE(files.requests("upload_finish").empty());
}

TEST_F(UploadTest, RefusedChunkEndsTheUploadAtOnce) {
  struct Case {
    const char* what;
    Fault fault;
    std::string kind;
    int status;
  };
  // Each answer ends the upload after one chunk. The kind comes from the body where there is one,
  // and is "server" when the count is negative, is text, or the body isn't JSON. The status is the
  // HTTP one, so a 200 can still be an error.
  const std::vector<Case> cases = {
      {"ok false", Fault::answer(200, R"({"ok":false,"kind":"quota","error":"Full."})"), "quota",
       200},
      {"negative count", Fault::answer(200, R"({"ok":true,"received":-1})"), "server", 200},
      {"count as text", Fault::answer(200, R"({"ok":true,"received":"10"})"), "server", 200},
      {"416 not JSON", Fault::answer(416, "nope", "text/plain"), "server", 416},
      {"refused token", Fault::error(401, "auth", "Please sign in again."), "auth", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files.clear_requests();
    files.fault("upload_chunk", c.fault);
    UploadOptions o;
    o.name = "k.bin";
    ApiError e = expect_api_error([&] { api->upload(put("k.bin", "abcd"), sha256_hex("abcd"), 4, o); });
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(files.requests("upload_chunk").size(), 1u);
    EXPECT_TRUE(files.requests("upload_finish").empty());
  }
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(UploadTest, OversizedChunkAnswerIsAServerErrorAndHearsStop) {
  UploadOptions o;
  o.name = "o.bin";
  // The body begins like a good answer but has no end, so the client must stop reading at some
  // limit. It then reports a server error with status 200 and doesn't send the finish request.
  files.fault("upload_chunk", Fault::endless_body(200, R"({"ok":true,"received":)"));
  ApiError e =
      expect_api_error([&] { api->upload(put("o.bin", "abcd"), sha256_hex("abcd"), 4, o); });
  EXPECT_EQ(e.kind, "server");
  EXPECT_EQ(e.status, 200);
  EXPECT_TRUE(files.requests("upload_finish").empty());

  // Turns true once a chunk request has reached the server, so the stop falls while the endless
  // answer is being read. The requests are cleared next because the earlier chunk would make it
  // true before this upload begins.
  o.stop = [&] { return !files.requests("upload_chunk").empty(); };
  files.clear_requests();
  files.fault("upload_chunk", Fault::endless_body(200, R"({"ok":true,"received":)"));
  EXPECT_THROW(api->upload(put("o.bin", "abcd"), sha256_hex("abcd"), 4, o), Interrupted);
  EXPECT_EQ(files.requests("upload_chunk").size(), 1u);
}

TEST_F(UploadTest, AnswersWithoutTheirRecordAreServerErrors) {
  struct Case {
    const char* op;
    std::string answer;
    const char* field;
  };
  // Each answer says "ok" but lacks the object the next step needs, or holds an array in its
  // place. The error must name the field and keep the parsed answer in its data.
  const std::vector<Case> cases = {
      {"upload_start", R"({"ok":true,"done":true})", "\"file\""},
      {"upload_start", R"({"ok":true})", "\"upload\""},
      {"upload_start", R"({"ok":true,"upload":[1]})", "\"upload\""},
      {"upload_finish", R"({"ok":true})", "\"file\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.answer);
    files.fault(c.op, Fault::answer(200, c.answer));
    UploadOptions o;
    o.name = "r.bin";
    ApiError e =
        expect_api_error([&] { api->upload(put("r.bin", "rec"), sha256_hex("rec"), 3, o); });
    EXPECT_EQ(e.kind, "server");
    EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    EXPECT_EQ(e.data, Json::parse(c.answer));
  }
}

TEST_F(UploadTest, FileThatShrankIsChangedAndOneThatGrewIsCut) {
  files.set_chunk_size(Json(1000));
  const std::string data = bytes(1500, 8);
  UploadOptions o;
  o.name = "l.bin";
  // The caller announces 3000 bytes but the file holds 1500, so reading runs dry in the second
  // chunk. That is reported as "changed", without an HTTP status, because the server did nothing
  // wrong.
  ApiError e = expect_api_error([&] { api->upload(put("l.bin", data), sha256_hex(bytes(3000, 8)), 3000, o); });
  EXPECT_EQ(e.kind, "changed");
  EXPECT_EQ(e.status, 0);
  EXPECT_STREQ(e.what(), "The file got shorter while uploading; will retry.");

  // Only the announced size is sent of a file that grew.
  o.name = "m.bin";
  // The file is 1504 bytes long and 1500 were announced. The digest covers only those 1500, so
  // sending the tail would make the content differ from it.
  Json rec = api->upload(put("m.bin", data + "tail"), sha256_hex(data), 1500, o);
  EXPECT_EQ(files.content(Id::from_json(rec["id"])), data);
}

TEST_F(UploadTest, StopEndsBeforeTheNextChunk) {
  files.set_chunk_size(Json(1000));
  UploadOptions o;
  o.name = "n.bin";
  int accepted = 0;
  o.progress = [&](std::int64_t) { ++accepted; };
  // Progress fires after a chunk is accepted, so this turns true between the first and second
  // chunk and 2000 of the 3000 bytes stay unsent.
  o.stop = [&] { return accepted >= 1; };
  const std::string data = bytes(3000, 10);
  EXPECT_THROW(api->upload(put("n.bin", data), sha256_hex(data), 3000, o), Interrupted);
  EXPECT_EQ(files.requests("upload_chunk").size(), 1u);
}

TEST_F(UploadTest, ServerChunkSizeIsKeptWithinBounds) {
  struct Case {
    std::optional<Json> chunk;
    std::int64_t size;
    std::size_t first;
  };
  const std::int64_t M = 1 << 20;
  // A usable size is taken as it is, null or a negative one gives 8 MiB, and a huge one is cut to
  // 64 MiB. The large files are 10 bytes over the expected chunk, so the first chunk is a full one
  // and a second must follow.
  const std::vector<Case> cases = {
      {Json(4096), 10000, 4096},
      {Json("4096"), 10000, 4096},  // a server that sends numbers as texts
      {Json(nullptr), 8 * M + 10, 8 * M},
      {Json(-5), 8 * M + 10, 8 * M},
      {Json(1e12), 64 * M + 10, 64 * M},
  };
  // Raised for each case. The first two files are equally long, and with the same tail the server
  // would know the second by its digest and ask for no chunk.
  unsigned seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    files.clear_requests();
    files.set_chunk_size(c.chunk);
    // A sparse file with a distinct tail, so each upload is new content.
    fs::path p = dir / "big.bin";
    fs::remove(p);
    write_file(p, "");
    // Eight bytes short of the target, because the tail appended next brings the file to exactly
    // c.size.
    fs::resize_file(p, static_cast<std::uintmax_t>(c.size) - 8);
    std::ofstream(p, std::ios::binary | std::ios::app) << bytes(8, ++seed);
    UploadOptions o;
    o.name = "big.bin";
    api->upload(p, sha256_file(p), c.size, o);
    auto chunks = files.requests("upload_chunk");
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].body.size(), c.first);
  }
}

// Pausing or quitting must not wait out a retry series (2 + 4 + ... s):
// the wait after a failed piece ends at the first look at `stop`.
TEST_F(UploadTest, RetryWaitsOfBothDirectionsEndAsSoonAsStopTurnsTrue) {
  const std::string data = bytes(100, 9);
  const fs::path src = put("s.bin", data);
  // Uses another seed than the upload's data. With equal content the server would already know the
  // digest, and the upload would finish without a chunk that could fail.
  const Id fid = files.add_file(std::nullopt, "d.bin", bytes(100, 10));
  files.fault("upload_chunk", Fault::close_connection().repeat(-1));
  files.fault("download", Fault::close_connection().repeat(-1));
  // Turns true once the first failed piece's wait has begun.
  StopFn stop = [&] { return !clock.sleeps().empty(); };
  DownloadOptions down;
  down.stop = stop;
  UploadOptions up;
  up.name = "s.bin";
  up.stop = stop;
  struct Case {
    const char* what;
    std::function<void()> transfer;
  } cases[] = {
      {"download", [&] { api->download(fid, dir / ".qvndl-d.bin", down); }},
      {"upload", [&] { api->upload(src, sha256_hex(data), 100, up); }},
  };
  for (const Case& c : cases) {
    // Besides emptying the record, this turns stop back to false, since stop looks at the same
    // list. Otherwise the upload would be stopped before its first chunk.
    clock.clear_sleeps();
    EXPECT_THROW(c.transfer(), Interrupted) << c.what;
    // One slice of the first wait (2 s), then the stop: no further attempt.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{STOP_POLL})) << c.what;
  }
}

}  // namespace
}  // namespace qvn::test
