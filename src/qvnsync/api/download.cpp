// FilesAPI::download: a resumable, throttled, verified download.
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "qvnsync/api/files_api.h"
#include "qvnsync/api/sha256.h"
#include "qvnsync/api/limit.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/fs.h"

namespace qvn {
namespace {

// A 206 answer for another range than the one asked for. Its bytes must
// not be appended; the attempt counts as a failed transfer.
class BadContentRange : public TransportError {
 public:
  using TransportError::TransportError;
  const char* type_name() const noexcept override { return "BadContentRange"; }
};

class OutFile {
 public:
  void open(const std::filesystem::path& p, bool append) {
    f_ = platform::open_write(p, append);
    base_ = append ? f_.status().size : 0;
    written_ = flushed_ = 0;
  }
  bool is_open() const { return f_.is_open(); }
  // Every WRITEBACK bytes the disk is asked to start on them, so the sync
  // at the end waits for the last few only.
  void write(const char* data, std::size_t n) {
    f_.write_all(data, n);
    written_ += static_cast<std::int64_t>(n);
    if (written_ - flushed_ >= WRITEBACK) {
      f_.start_writeback(base_ + flushed_, written_ - flushed_);
      flushed_ = written_;
    }
  }
  // Flushes the file to the disk and closes it.
  void finish() {
    if (!f_.is_open()) return;
    platform::File f = std::move(f_);
    f.sync();
    f.close();
  }
  void close_quietly() { f_ = platform::File(); }

 private:
  static constexpr std::int64_t WRITEBACK = 8 << 20;
  platform::File f_;
  // Where this answer began writing, the bytes it wrote, and how many of
  // them the disk was asked to write back.
  std::int64_t base_ = 0, written_ = 0, flushed_ = 0;
};

// Parses "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
bool parse_content_range(std::string_view v, std::int64_t& first, std::int64_t& last,
                         std::optional<std::int64_t>& total) {
  auto num = [](std::string_view s, std::int64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= 0;
  };
  if (v.substr(0, 6) != "bytes ") return false;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  if (!num(v.substr(0, dash), first) || !num(v.substr(dash + 1, slash - dash - 1), last))
    return false;
  std::string_view t = v.substr(slash + 1);
  total.reset();
  if (t != "*") {
    std::int64_t n;
    if (!num(t, n)) return false;
    total = n;
  }
  return last >= first;
}

// One attempt's answer as it streams in.
class DownloadSink : public http::BodySink {
 public:
  DownloadSink(const std::filesystem::path& dest, std::int64_t have,
               const DownloadOptions& opt, OutFile& out)
      : dest_(dest), have_(have), opt_(opt), out_(out) {}

  void on_headers(const http::Response& head) override {
    status = head.status;
    sha_header = head.header("X-QVN-SHA256");
    if (status == 416) return;  // body ignored
    if (status >= 400) return;  // body kept for the error check
    if (status == 206) check_range(head);
    const bool append = have_ > 0 && status == 206;
    out_.open(dest_, append);
    hash_.emplace();
    if (append) hash_part_on_disk();
  }

  void on_data(const char* data, std::size_t n) override {
    check_stop(opt_.stop);
    if (status == 416) {
      // Nothing in it is used, but a server that never ends it must not
      // keep us reading for ever.
      ignored_ += n;
      if (ignored_ > FilesAPI::MAX_416_BODY) throw FilesAPI::too_large(status);
      return;
    }
    if (status >= 400) {
      if (error_body.size() + n > FilesAPI::MAX_ERROR_BODY) throw FilesAPI::too_large(status);
      error_body.append(data, n);
      return;
    }
    take_all(DOWN, static_cast<std::int64_t>(n), opt_.stop);
    out_.write(data, n);
    hash_->update(data, n);
    if (opt_.progress) opt_.progress(static_cast<std::int64_t>(n));
  }

  // The digest of the whole file: the part kept from before, then every
  // byte written. Call once, after a complete answer.
  std::string digest() { return hash_ ? hash_->hex() : sha256_hex(""); }

  long status = 0;
  std::optional<std::string> sha_header;
  std::string error_body;

 private:
  void check_range(const http::Response& head) {
    auto cr = head.header("Content-Range");
    std::int64_t first = 0, last = 0;
    std::optional<std::int64_t> total;
    if (!cr || !parse_content_range(*cr, first, last, total))
      throw BadContentRange("partial answer without a usable Content-Range");
    if (first != have_)
      throw BadContentRange("partial answer starts at byte " + std::to_string(first) +
                            ", not " + std::to_string(have_));
    if (total && last != *total - 1)
      throw BadContentRange("partial answer does not reach the end of the file");
  }

  // A resumed download: the part already on disk goes into the digest
  // first, read exactly as far as the answer takes over.
  void hash_part_on_disk() {
    platform::File f = platform::open_read(dest_);
    std::vector<char> buf(std::min<std::int64_t>(have_, HASH_CHUNK));
    std::int64_t left = have_;
    while (left > 0) {
      check_stop(opt_.stop);
      std::size_t n = f.read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
      if (n == 0) throw_os_error(EIO, utf8_of(dest_) + " is shorter than before");
      hash_->update(buf.data(), n);
      left -= static_cast<std::int64_t>(n);
    }
  }

  const std::filesystem::path& dest_;
  std::int64_t have_;
  std::optional<Sha256> hash_;
  std::size_t ignored_ = 0;  // bytes of a 416 body
  const DownloadOptions& opt_;
  OutFile& out_;
};

std::int64_t size_on_disk(const std::filesystem::path& p) {
  auto st = platform::stat_ns(p);
  if (!st) return 0;
  if (st->kind == platform::FileKind::Directory) throw_os_error(EISDIR, "cannot write " + utf8_of(p));
  return st->size;
}

bool is_set(const std::optional<std::string>& s) { return s && !s->empty(); }
bool is_set(const std::optional<Id>& id) {
  return id && !(id->is_text() && id->as_text().empty());
}

}  // namespace

std::string FilesAPI::download(const Id& fid, const std::filesystem::path& dest,
                               const DownloadOptions& opt) {
  check_address();
  const bool version = is_set(opt.version_id);
  Params query{{"op", version ? "download_version" : "download"}, {"id", fid.to_json()}};
  if (version) query.emplace_back("version_id", opt.version_id->to_json());
  const std::string full_url = query_url(query);

  bool complete = false;
  std::optional<std::string> sha_header;
  std::string got;  // hashed as the bytes arrived
  for (int n = 1; n <= DOWNLOAD_ATTEMPTS && !complete; ++n) {
    const std::int64_t have = version ? 0 : size_on_disk(dest);
    http::Request req;
    req.url = full_url;
    req.headers = _h();
    if (have > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    req.timeout = timeout;
    req.accept_encoding = false;
    req.stop = opt.stop;  // also while the body stalls
    // Under a speed limit, read about one second's worth at a time, so the
    // connection never sits unread for long while the limiter waits.
    if (const std::int64_t rate = DOWN.rate(); rate > 0)
      req.piece = static_cast<std::size_t>(std::clamp<std::int64_t>(rate, 16384, 262144));

    OutFile out;
    DownloadSink sink(dest, have, opt, out);
    try {
      http::Response head = s_->send(req, sink);
      if (sink.status == 416) {
        // The range can't be served: start over from nothing, at once.
        platform::remove_file(dest);
        continue;
      }
      if (sink.status >= 400) {
        head.body = std::move(sink.error_body);
        _check(head);  // raises: a status of 400 or more always fails
        throw ApiError(static_cast<int>(head.status), ErrorKind::Server,
                       "The server answered HTTP " + std::to_string(head.status) + ".");
      }
      out.finish();
      sha_header = sink.sha_header;
      got = sink.digest();
      complete = true;
    } catch (const ConnectError&) {
    } catch (const TimeoutError&) {
    } catch (const BodyCutShort&) {
    } catch (const BadContentRange&) {
    }
    if (!complete) {
      out.close_quietly();
      sleep_unless_stopped(clock_, 2.0 * n, opt.stop);
    }
  }
  if (!complete)
    throw ApiError(0, ErrorKind::Offline, "Download kept failing; will retry later.");

  std::optional<std::string> want = is_set(opt.expect_sha) ? opt.expect_sha : sha_header;
  if (is_set(want) && *want != got) {
    std::error_code ec;
    std::filesystem::remove(dest, ec);
    throw ApiError(0, ErrorKind::Checksum, "Downloaded file did not match its checksum; will retry.");
  }
  return got;
}

}  // namespace qvn
