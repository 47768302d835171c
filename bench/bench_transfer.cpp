// Downloads and uploads of a 256 MiB file over loopback against the
// file-service stand-in: FilesAPI next to plain libcurl doing the same
// requests, and a 1 MiB transfer each way under a 100 KiB/s limit.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "qvnsync/api/files_api.h"
#include "qvnsync/api/sha256.h"
#include "qvnsync/api/throttle.h"
#include "qvnsync/core/process.h"
#include "qvnsync/product.h"
#include "support/fake_files.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 256u << 20;
constexpr std::size_t kSmall = 1u << 20;
constexpr std::int64_t kChunk = 8388608;

// A xorshift generator whose lowest byte fills each position: the same seed gives the same bytes
// on every run, and they don't compress well. The state must not start at 0, as it would stay
// there; seeds 1 and 2 both avoid that.
std::string make_bytes(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = 88172645463325252ull ^ seed;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Member order matters: `files` is declared before `api`, so the server exists before the client
// is made from its address and is destroyed after it.
struct World {
  qvn::test::FakeFiles files;
  std::string token;
  std::unique_ptr<qvn::FilesAPI> api;
  qvn::Id big, small;
  fs::path dir = fs::temp_directory_path() / ("qvn-bench-transfer-" + std::to_string(::getpid()));
  fs::path src, small_src;
  std::string sha, small_sha;

  World() {
    files.add_account("bench", "pw");
    token = files.issue_token("bench");
    // The upload benchmarks send the same bytes with the same digest on each iteration, so this
    // has to be set before the first of them.
    files.set_dedupe(false);
    api = std::make_unique<qvn::FilesAPI>(files.base_url(), token);
    fs::create_directories(dir);
    std::string data = make_bytes(kSize, 1);
    sha = qvn::sha256_hex(data);
    big = files.add_file(std::nullopt, "big.bin", data);
    src = dir / "src.bin";
    std::FILE* f = std::fopen(src.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    std::string s = make_bytes(kSmall, 2);
    small_sha = qvn::sha256_hex(s);
    small = files.add_file(std::nullopt, "small.bin", s);
    small_src = dir / "small.bin";
    f = std::fopen(small_src.c_str(), "wb");
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built by the first benchmark that asks, before its timed loop, so generating and hashing 256 MiB
// isn't measured. Later benchmarks share the same server and files.
World& world() {
  static World w;
  return w;
}

// kIsRate divides the total by the measured time, so the total must cover all iterations: three of
// 256 MiB make 805,306,368 bytes.
void rate_counter(benchmark::State& state, std::size_t bytes) {
  state.counters["bytes_per_second"] = benchmark::Counter(
      static_cast<double>(bytes) * state.iterations(), benchmark::Counter::kIsRate);
}

// --- FilesAPI ----------------------------------------------------------------

void BM_Download(benchmark::State& state) {
  auto& w = world();
  fs::path dest = w.dir / "down.bin";
  for (auto _ : state) {
    fs::remove(dest);
    // The returned digest is compared with the one computed from the source bytes, so a damaged or
    // short download can't pass as a fast one.
    if (w.api->download(w.big, dest) != w.sha) state.SkipWithError("digest");
  }
  rate_counter(state, kSize);
}

void BM_Upload(benchmark::State& state) {
  auto& w = world();
  int n = 0;
  for (auto _ : state) {
    qvn::UploadOptions o;
    // Each upload gets a new name, up1.bin, up2.bin and so on, so no iteration repeats a name used
    // before in this loop.
    o.name = "up" + std::to_string(++n) + ".bin";
    w.api->upload(w.src, w.sha, static_cast<std::int64_t>(kSize), o);
    state.PauseTiming();
    w.files.clear_requests();
    state.ResumeTiming();
  }
  rate_counter(state, kSize);
}

// --- plain libcurl, the same requests -------------------------------------

std::size_t to_file(char* p, std::size_t s, std::size_t n, void* f) {
  // libcurl passes an item size of 1, so the item count from fwrite is also the byte count it
  // expects back. A smaller count makes the transfer fail.
  return std::fwrite(p, s, n, static_cast<std::FILE*>(f));
}
std::size_t discard(char*, std::size_t s, std::size_t n, void*) { return s * n; }

// Plain libcurl into a file; `verified` adds what a download must do besides
// moving bytes: flush the file to the disk and check its digest.
void curl_download(benchmark::State& state, bool verified) {
  auto& w = world();
  fs::path dest = w.dir / (verified ? "curlv.bin" : "curl.bin");
  // The URL and the header list are built once, outside the timing. libcurl doesn't copy the list,
  // so it is freed only after the last transfer.
  std::string url = w.files.api_url() + "?op=download&id=" + w.big.to_query();
  std::string auth = "Authorization: Bearer " + w.token;
  CURL* h = curl_easy_init();
  // The same envelope as the client's, so the stand-in takes it as such.
  const std::string agent = "User-Agent: " + qvn::user_agent();
  curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
  hdrs = curl_slist_append(hdrs, agent.c_str());
  for (auto _ : state) {
    std::FILE* f = std::fopen(dest.c_str(), "wb");
    // A reset clears the options, which is why they are all set again below, but keeps open
    // connections, so later iterations can reuse the first one's.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &to_file);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl");
    if (verified) {
      // stdio's buffer has to reach the kernel first, since fsync only covers what the kernel
      // already has. The digest is read after fclose, once the file is complete.
      std::fflush(f);
      ::fsync(::fileno(f));
    }
    std::fclose(f);
    if (verified && qvn::sha256_file(dest) != w.sha) state.SkipWithError("digest");
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  rate_counter(state, kSize);
}

void BM_CurlDownload(benchmark::State& state) { curl_download(state, false); }
void BM_CurlDownloadVerified(benchmark::State& state) { curl_download(state, true); }

void BM_CurlUpload(benchmark::State& state) {
  auto& w = world();
  std::string auth = "Authorization: Bearer " + w.token;
  CURL* h = curl_easy_init();
  // The same envelope as the client's, so the stand-in takes it as such.
  const std::string agent = "User-Agent: " + qvn::user_agent();
  curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
  hdrs = curl_slist_append(hdrs, agent.c_str());
  hdrs = curl_slist_append(hdrs, "Content-Type: application/octet-stream");
  // An empty "Expect:" stops libcurl from sending "Expect: 100-continue" with large bodies, which
  // could add a wait before each chunk.
  hdrs = curl_slist_append(hdrs, "Expect:");
  std::vector<char> buf(kChunk);
  int fd = ::open(w.src.c_str(), O_RDONLY);
  int n = 0;
  for (auto _ : state) {
    // Starting and finishing go through FilesAPI here too; only the chunk bodies are sent by bare
    // libcurl.
    qvn::Json start = {{"size", kSize}, {"sha256", w.sha}, {"folder_id", nullptr},
                       {"name", "curl" + std::to_string(++n) + ".bin"}};
    qvn::Json r = w.api->call("upload_start", "POST", start);
    // The upload id may come as a string or as another JSON value. The URL needs it as plain text
    // without quotes, while upload_finish gets the original value back.
    std::string up = r.at("upload").is_string() ? r["upload"].get<std::string>() : r["upload"].dump();
    // 256 MiB in chunks of 8 MiB makes 32 requests, at offsets 0 to 260,046,848. pread takes the
    // offset itself, so the one descriptor serves every iteration without rewinding.
    for (std::size_t off = 0; off < kSize; off += kChunk) {
      ssize_t got = ::pread(fd, buf.data(), kChunk, static_cast<off_t>(off));
      std::string url = w.files.api_url() + "?op=upload_chunk&upload=" + up +
                        "&offset=" + std::to_string(off);
      curl_easy_reset(h);
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
      // POSTFIELDS alone would send a POST; this changes the verb and keeps the body. libcurl
      // reads `buf` in place, so it must not change until the transfer returns.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, buf.data());
      // The size has to be given, because the data is binary and libcurl would otherwise stop at
      // the first zero byte.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(got));
      // Without a write function libcurl prints replies to stdout, where they would mix with the
      // JSON results.
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
      if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl");
    }
    w.api->call("upload_finish", "POST", qvn::Json{{"upload", r["upload"]}});
    state.PauseTiming();
    w.files.clear_requests();
    state.ResumeTiming();
  }
  ::close(fd);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  rate_counter(state, kSize);
}

// --- 1 MiB under a 100 KiB/s limit (goal: 10.24 s within 10 %) -------------

void BM_LimitedDownload(benchmark::State& state) {
  auto& w = world();
  fs::path dest = w.dir / "limited.bin";
  // DOWN is shared by the whole process, so it is set back to 0 after the loop for whatever runs
  // next. 1,024 KiB at 100 KiB/s is where 10.24 s comes from.
  qvn::DOWN.set_kbps(100);
  for (auto _ : state) {
    fs::remove(dest);
    w.api->download(w.small, dest);
  }
  qvn::DOWN.set_kbps(0);
}

void BM_LimitedUpload(benchmark::State& state) {
  auto& w = world();
  qvn::UP.set_kbps(100);
  for (auto _ : state) {
    qvn::UploadOptions o;
    o.name = "limited.bin";
    w.api->upload(w.small_src, w.small_sha, static_cast<std::int64_t>(kSmall), o);
  }
  qvn::UP.set_kbps(0);
}

// Real time is used because a transfer spends much of its time waiting, which the CPU time of this
// thread would not show.
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlDownloadVerified)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LimitedDownload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LimitedUpload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qvn::init_process();
  qvn::bench::RecordingReporter rep;
  int rc = qvn::bench::run_all(argc, argv, rep);
  // Prints only if both benchmarks ran, since a missing counter reads as 0. A ratio of 0.900 means
  // FilesAPI reached 90 % of libcurl's rate.
  auto ratio = [&](const char* ours, const char* theirs, const char* what) {
    double a = rep.counter(ours, "bytes_per_second");
    double b = rep.counter(theirs, "bytes_per_second");
    if (a > 0 && b > 0)
      std::fprintf(stderr, "%s: FilesAPI %.1f MB/s, libcurl %.1f MB/s, ratio %.3f\n", what,
                   a / 1e6, b / 1e6, a / b);
  };
  ratio("BM_Download", "BM_CurlDownload", "download 256 MiB");
  ratio("BM_Download", "BM_CurlDownloadVerified", "download 256 MiB, libcurl + fsync + digest");
  ratio("BM_Upload", "BM_CurlUpload", "upload 256 MiB");
  for (const char* name : {"BM_LimitedDownload", "BM_LimitedUpload"}) {
    auto it = rep.results.find(name);
    if (it == rep.results.end()) continue;
    double s = it->second.real_seconds;
    // real_seconds is the time per iteration. A run of 10.50 s prints as off by 2.5 %, and a
    // negative figure means it finished too early.
    std::fprintf(stderr, "%s: 1 MiB at 100 KiB/s took %.2f s (goal 10.24 s, off by %.1f %%)\n",
                 name, s, (s / 10.24 - 1) * 100);
  }
  return rc;
}
