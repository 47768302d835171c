// sha256_file on a 256 MiB file (from the page cache) against the raw
// OpenSSL EVP throughput over the same bytes in memory.
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench_support.h"
#include "qvnsync/api/sha256.h"

namespace fs = std::filesystem;

namespace {

// Two benchmarks hash the same 256 MiB, one through sha256_file from a temporary file, the other
// through EVP calls on memory. data() makes the bytes and file() writes them out, each on first
// use. Both report a rate, and main prints the file rate as a share of the raw one.
constexpr std::size_t kSize = 256u << 20;
constexpr std::size_t kPiece = 1u << 20;

std::vector<char>& data() {
  static std::vector<char> d = [] {
    std::vector<char> v(kSize);
    std::uint64_t x = 88172645463325252ull;
    for (auto& c : v) {
      // A xorshift step with a fixed seed gives the same bytes in every run; the state must not
      // start at 0, or it would stay 0.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return v;
  }();
  return d;
}

const fs::path& file() {
  static fs::path p = [] {
    fs::path path = fs::temp_directory_path() / "qvn-bench-sha256.bin";
    std::ofstream(path, std::ios::binary).write(data().data(), kSize);
    return path;
  }();
  return p;
}

void BM_Sha256File(benchmark::State& state) {
  // Called before the loop so that making the file is not timed.
  const auto& p = file();
  qvn::sha256_file(p);  // warm the page cache
  for (auto _ : state) benchmark::DoNotOptimize(qvn::sha256_file(p));
  state.counters["bytes_per_second"] = benchmark::Counter(
      static_cast<double>(kSize) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_RawEvp(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // kSize is exactly 256 pieces; a size that is no multiple of kPiece would read past the end.
    for (std::size_t off = 0; off < kSize; off += kPiece)
      EVP_DigestUpdate(ctx, d.data() + off, kPiece);
    unsigned char md[32];
    unsigned len;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(md);
  }
  state.counters["bytes_per_second"] = benchmark::Counter(
      static_cast<double>(kSize) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawEvp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  qvn::bench::RecordingReporter rep;
  int rc = qvn::bench::run_all(argc, argv, rep);
  double file_bps = rep.counter("BM_Sha256File", "bytes_per_second");
  double raw_bps = rep.counter("BM_RawEvp", "bytes_per_second");
  if (file_bps > 0 && raw_bps > 0)
    std::fprintf(stderr,
                 "sha256_file: %.1f MB/s, raw EVP: %.1f MB/s, ratio %.3f (goal >= 0.90)\n",
                 file_bps / 1e6, raw_bps / 1e6, file_bps / raw_bps);
  // With an error code, remove does not throw when a filter left the file unmade; calling file()
  // here would create it first.
  std::error_code ec;
  fs::remove(fs::temp_directory_path() / "qvn-bench-sha256.bin", ec);
  return rc;
}
