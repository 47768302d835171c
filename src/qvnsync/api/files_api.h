#pragma once
// The client of the Quilvane Files sync API: one server, at most one token.
//
// Every operation is a request to `<base>/sync-api.php?op=<op>&...` that
// answers one JSON object with a truthy "ok" on success. Failures reach the
// caller as ApiError (AuthError when the server refuses the token with a
// JSON 401). Connection failures and time-outs are retried with growing
// sleeps taken through the client's Clock.
//
// Answers are bounded: a JSON answer longer than MAX_ANSWER, or nested
// deeper than MAX_JSON_DEPTH (core/json.h), is kind "server" without being
// held whole, and so is a successful answer that lacks the record an
// operation returns (the message names the missing member).
//
// One FilesAPI serves several threads at once: its fields never change
// after construction and its HTTP session takes concurrent calls. Callers
// share it through std::shared_ptr; a client that the sync service has
// replaced stays usable for whoever still holds it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qvnsync/api/http.h"
#include "qvnsync/core/callbacks.h"
#include "qvnsync/core/clock.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/core/id.h"
#include "qvnsync/core/json.h"
#include "qvnsync/platform/fs.h"

namespace qvn {

// Query parameters after "op", in order. A JSON text is sent as it is, a
// number in decimal; a null value leaves the parameter out.
using Params = std::vector<std::pair<std::string, Json>>;

// Where `move` puts an item: nullopt keeps its folder, a JSON null moves it
// to the top of My Files, an id (Json(id)) into that folder.
using MoveParent = std::optional<Json>;

// Whether a JSON value counts as true in an answer ("ok", "done"): true, a
// non-zero number, or a non-empty text, array or object.
bool json_truthy(const Json& v);

struct DownloadOptions {
  // The digest the file must have; when unset, the server's X-QVN-SHA256
  // header is used, and when that is absent nothing is compared.
  std::optional<std::string> expect_sha;
  ProgressFn progress;  // bytes of each piece written during this call
  StopFn stop;
  // An old version of the file instead of its current content.
  std::optional<Id> version_id;
};

struct UploadOptions {
  // A new file: its cloud folder (nullopt: the top of My Files) and name.
  std::optional<Id> folder_id;
  std::string name;
  // A new version of an existing file instead (any value, even an empty
  // text, selects this form), and the digest the change is based on.
  std::optional<Id> replace_id;
  std::optional<std::string> base_sha;
  ProgressFn progress;  // bytes of each chunk the server accepted
  StopFn stop;
};

class FilesAPI {
 public:
  // Upload piece size when the server names none, and the most we accept
  // from a server.
  static constexpr std::int64_t DEFAULT_CHUNK = 8388608;
  static constexpr std::int64_t MAX_CHUNK = 67108864;
  // Attempts of a download, and body pieces it writes.
  static constexpr int DOWNLOAD_ATTEMPTS = 5;
  // The most failed chunks in a row an upload survives.
  static constexpr int UPLOAD_MAX_FAILS = 5;
  // The least time allowed for each wait of a chunk's PUT, in seconds.
  static constexpr double CHUNK_TIMEOUT = 300;
  // The largest error answer of a download read into memory.
  static constexpr std::size_t MAX_ERROR_BODY = 4 * 1024 * 1024;
  // The largest JSON answer read, and the most of a download's 416 body
  // (which carries nothing we use) read before the answer counts as bad.
  static constexpr std::size_t MAX_ANSWER = 64 * 1024 * 1024;
  static constexpr std::size_t MAX_416_BODY = 8 * 1024;

  // Sends nothing. A base URL must be https://, or http:// to this
  // computer only (127.0.0.0/8, ::1, localhost); any other address makes
  // every request fail with an ApiError of kind "error" that says so.
  // `extra_ca_file` names further certificate authorities to trust (PEM).
  explicit FilesAPI(const std::string& base_url,
                    std::optional<std::string> token = std::nullopt,
                    double timeout = 60, Clock& clock = real_clock(),
                    std::string extra_ca_file = {});
  FilesAPI(const FilesAPI&) = delete;
  FilesAPI& operator=(const FilesAPI&) = delete;

  const std::string base;   // the server's URL without trailing "/"
  const std::string url;    // base + "/sync-api.php"
  const std::optional<std::string> token;
  const double timeout;     // connect and each wait for data, seconds
  const std::int64_t chunk_size = DEFAULT_CHUNK;

  // The per-request headers: "Authorization: Bearer <token>" when there
  // is a token, else none.
  http::Headers _h() const;

  // The answer's JSON object, or the error it stands for (see the class
  // comment); a body that is not a JSON object is kind "server".
  Json _check(const http::Response& r) const;

  // Runs one JSON operation with up to `retries` attempts and returns the
  // whole answer. `body` is sent only with POST.
  Json call(const std::string& op, const std::string& method = "POST",
            const std::optional<Json>& body = std::nullopt,
            const Params& params = {}, int retries = 3);

  // --- operations ---
  Json hello();
  Json login(const std::string& login, const std::string& password,
             const std::string& device, const std::string& platform);
  Json link_start(const std::string& device, const std::string& platform);
  Json link_poll(const Id& poll);
  Json whoami();
  Json logout();
  Json tree(const std::string& if_etag = {});
  Json file_hash(const Id& fid);  // the file record
  Json mkdir(const std::optional<Id>& parent_id, const std::string& name);  // the folder record
  Json move(const std::string& kind, const Id& item_id,
            const std::optional<std::string>& name = std::nullopt,
            const MoveParent& parent_id = std::nullopt,
            const std::optional<std::string>& expect_sha = std::nullopt);
  Json trash_file(const Id& fid, const std::optional<std::string>& expect_sha);
  Json trash_folder(const Id& folder_id);
  Json versions(const Id& fid);
  Json restore_version(const Id& fid, const Id& version_id,
                       const std::optional<std::string>& base_sha);  // the file record

  // --- transfers ---
  // Streams a file (or an old version) into `dest`, resuming what is
  // there, and returns the digest of the finished file.
  std::string download(const Id& fid, const std::filesystem::path& dest,
                       const DownloadOptions& opt = {});
  // Sends `size` bytes of `src` whose digest is `sha`, and returns the new
  // file record. `src` is opened only when the server asks for the bytes (a
  // regular file only, never waited on: platform::open_read).
  Json upload(const std::filesystem::path& src, const std::string& sha,
              std::int64_t size, const UploadOptions& opt = {});
  // The same from a file the caller opened (the sides open theirs without
  // passing links).
  Json upload(platform::File src, const std::string& sha, std::int64_t size,
              const UploadOptions& opt = {});

  Clock& clock() const { return clock_; }

  // Kind "server": the answer with this status was longer than we read.
  static ApiError too_large(long status);

  // Why the server address is refused ("The server address ... must start
  // with https://..."); empty when it is usable. Every call of a refused
  // client raises ApiError with this text.
  const std::string& address_error() const { return address_error_; }

 private:
  std::string query_url(const Params& query) const;
  // The upload, opening the source with `open` once bytes are asked for.
  Json send_upload(const std::function<platform::File()>& open, const std::string& sha,
                   std::int64_t size, const UploadOptions& opt);
  void check_address() const;
  std::int64_t read_received(const Json& answer, bool required, int status) const;
  // Sends a request whose answer is read whole (at most MAX_ANSWER bytes;
  // a longer one is kind "server").
  http::Response send_json(const http::Request& req);
  // The answer member `field` of operation `op`: an object, else kind
  // "server" naming the field.
  static Json record(Json& answer, const char* op, const char* field);

  Clock& clock_;
  std::string address_error_;  // why `base` is refused; empty when fine
  std::unique_ptr<http::Session> s_;
};

}  // namespace qvn
