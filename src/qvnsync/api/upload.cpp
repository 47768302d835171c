// FilesAPI::upload: a chunked, throttled upload that always goes on from
// the byte count the server reports.
#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "qvnsync/api/files_api.h"
#include "qvnsync/api/limit.h"
#include "qvnsync/platform/fs.h"

namespace qvn {
namespace {

// Reads up to `n` bytes at `off`; fewer only at the end of the file.
std::size_t read_full_at(platform::File& in, char* buf, std::size_t n, std::int64_t off) {
  std::size_t got = 0;
  while (got < n) {
    const std::size_t r = in.read_at(buf + got, n - got, off + static_cast<std::int64_t>(got));
    if (r == 0) break;
    got += r;
  }
  return got;
}

// The server's chunk size, within what we are willing to hold in memory.
// A number, or a text of decimal digits (servers that send every number
// as text); anything else, 0 included, means the fallback.
std::int64_t chunk_from(const Json& answer, std::int64_t fallback) {
  auto it = answer.find("chunk_size");
  if (it == answer.end()) return fallback;
  if (it->is_string()) {
    const auto& t = it->get_ref<const std::string&>();
    if (t.empty() || t.size() > 64 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fallback;
    std::int64_t v = 0;
    for (char c : t) {
      v = v * 10 + (c - '0');
      if (v >= FilesAPI::MAX_CHUNK) return FilesAPI::MAX_CHUNK;
    }
    return v >= 1 ? v : fallback;
  }
  if (!it->is_number()) return fallback;
  double v = it->get<double>();
  if (!(v >= 1)) return fallback;  // 0, negative or NaN
  if (v >= static_cast<double>(FilesAPI::MAX_CHUNK)) return FilesAPI::MAX_CHUNK;
  return static_cast<std::int64_t>(v);
}

}  // namespace

// The server's byte count from an answer: a non-negative integer. A 416
// may leave it out, which means 0.
std::int64_t FilesAPI::read_received(const Json& answer, bool required, int status) const {
  auto it = answer.find("received");
  if (it == answer.end() && !required) return 0;
  if (it != answer.end()) {
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v);
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      return it->get<std::int64_t>();
    }
  }
  throw ApiError(status, ErrorKind::Server,
                 "The server sent an invalid byte count for the upload.", answer);
}

Json FilesAPI::upload(const std::filesystem::path& src, const std::string& sha,
                      std::int64_t size, const UploadOptions& opt) {
  return send_upload([&] { return platform::open_read(src); }, sha, size, opt);
}

Json FilesAPI::upload(platform::File src, const std::string& sha, std::int64_t size,
                      const UploadOptions& opt) {
  return send_upload([&] { return std::move(src); }, sha, size, opt);
}

Json FilesAPI::send_upload(const std::function<platform::File()>& open, const std::string& sha,
                           std::int64_t size, const UploadOptions& opt) {
  Json start = Json::object();
  start["size"] = size;
  start["sha256"] = sha;
  if (opt.replace_id) {
    start["replace_file_id"] = opt.replace_id->to_json();
    start["base_sha256"] = opt.base_sha ? Json(*opt.base_sha) : Json(nullptr);
  } else {
    start["folder_id"] = id_json(opt.folder_id);
    start["name"] = opt.name;
  }
  Json r = call("upload_start", "POST", start);
  if (auto d = r.find("done"); d != r.end() && json_truthy(*d))
    return record(r, "upload_start", "file");

  auto up = r.find("upload");
  if (up == r.end() || (!up->is_string() && !up->is_number_integer()))
    throw ApiError(0, ErrorKind::Server, "The Files server answered upload_start without \"upload\".", r);
  const Json upload_id = *up;
  const std::int64_t chunk = chunk_from(r, chunk_size);

  platform::File in = open();

  std::vector<char> buf;
  std::int64_t off = 0;
  int fails = 0;
  int stuck = 0;  // answers in a row that did not move us forward
  while (off < size) {
    check_stop(opt.stop);
    const auto want = static_cast<std::size_t>(std::min(chunk, size - off));
    if (buf.size() < want) buf.resize(want);
    const std::size_t got = read_full_at(in, buf.data(), want, off);
    if (got == 0)
      throw ApiError(0, ErrorKind::Changed, "The file got shorter while uploading; will retry.");
    take_all(UP, static_cast<std::int64_t>(got), opt.stop);

    http::Request req;
    req.method = "PUT";
    req.url = query_url({{"op", "upload_chunk"}, {"upload", upload_id}, {"offset", off}});
    req.headers = _h();
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    req.body = std::string_view(buf.data(), got);
    req.timeout = std::max(timeout, CHUNK_TIMEOUT);
    req.max_body = MAX_ANSWER;
    req.stop = opt.stop;  // between pieces of the answer only
    try {
      http::Response a = send_json(req);
      if (a.status == 416) {
        Json j = parse_json(a.body);
        if (!j.is_object())
          throw ApiError(416, ErrorKind::Server, "The server answered HTTP 416.");
        const std::int64_t next = read_received(j, false, 416);
        if (next > off) {
          stuck = 0;
        } else if (++stuck >= UPLOAD_MAX_FAILS) {
          throw ApiError(0, ErrorKind::Offline, "Upload kept failing; will retry later.");
        }
        off = next;
        continue;
      }
      Json j = _check(a);
      const std::int64_t next = read_received(j, true, static_cast<int>(a.status));
      fails = 0;
      if (opt.progress) opt.progress(static_cast<std::int64_t>(got));
      // A server that takes chunks but never counts them would have us
      // send the same bytes for ever.
      if (next > off) {
        stuck = 0;
      } else if (++stuck >= UPLOAD_MAX_FAILS) {
        throw ApiError(0, ErrorKind::Offline, "Upload kept failing; will retry later.");
      }
      off = next;
    } catch (const TransportError& e) {
      if (!retry_request(e))
        throw;
      if (++fails > UPLOAD_MAX_FAILS)
        throw ApiError(0, ErrorKind::Offline, "Upload kept failing; will retry later.");
      sleep_unless_stopped(clock_, 2.0 * fails, opt.stop);
      try {
        Json st = call("upload_status", "GET", std::nullopt, {{"upload", upload_id}});
        off = read_received(st, true, 200);
      } catch (const ApiError&) {
        // Go on from where we were.
      }
    }
  }
  in = platform::File();  // closed before the upload is finished

  Json fin = Json::object();
  fin["upload"] = upload_id;
  Json done = call("upload_finish", "POST", fin);
  return record(done, "upload_finish", "file");
}

}  // namespace qvn
