#pragma once
// FakeFiles: an in-process stand-in of the Quilvane Files service for tests.
//
// It serves the real sync API (`/sync-api.php?op=...`) over HTTP (or HTTPS)
// on 127.0.0.1 with an ephemeral port, on its own thread pool, and keeps the
// service's semantics: accounts, passwords and tokens, folders, files stored
// by SHA-256 with their last 5 versions, trash, the tree etag, upload
// sessions, ranged downloads, checksum and conflict refusals.
//
// How tests use it:
//
//   qvn::test::FakeFiles files;                    // starts serving at once
//   files.add_account("ann", "secret");            // first account = default
//   std::string tok = files.issue_token("ann");    // or sign in over HTTP
//   qvn::Id docs = files.add_folder(std::nullopt, "Docs");
//   qvn::Id f = files.add_file(docs, "a.txt", "hello");
//   FilesAPI api(files.base_url(), tok);           // the code under test
//   ...
//   auto reqs = files.requests("tree");            // what the client sent
//   EXPECT_EQ(reqs[0].query, (FakeFiles::Pairs{{"op", "tree"}}));
//   EXPECT_EQ(files.content(f), "hello");
//
// The envelope: every request to the endpoint is checked against what the
// service expects of a client (see check_envelope): "op" first, the
// operation's method, its fields in order, "always" fields present and
// optional ones only when set, the content types, the User-Agent, no body
// on a GET or on logout, chunks within the upload's size and chunk_size.
// A request missing an "always" field is refused (400) as the service
// does; every broken rule is recorded as a violation, and violations left
// when the stand-in is destroyed fail the running test. A test that sends
// wrong requests on purpose takes them with take_violations().
//
// Names in one folder are compared without regard to letter case, as the
// service does: mkdir of "Docs" where "docs" exists answers "docs".
//
// Faults: `fault("tree", Fault::answer(500, "oops", "text/plain"))` makes the
// next tree request get that answer instead of the real one; `times` repeats
// it (-1: for ever), `fault_at(n, ...)` targets the n-th request the server
// receives (1-based, all ops counted). A fault may also cut the body short,
// stall, close the connection before answering, redirect, add headers
// (Set-Cookie) to the real answer, or send a body that never ends.
//
// Gates: `auto g = files.gate("upload_chunk");` holds every matching request
// before it is handled, until `g->release()` (or the server stops);
// `g->wait_arrived(n)` waits (real time, bounded) until n requests are held.
//
// Identifiers are integers by default (one counter for every kind of item).
// `set_text_ids(true)` makes new ids zero-padded texts such as "007";
// `push_next_id(id)` chooses the next id made, whatever the mode. JSON
// bodies must send ids back exactly (5 and "5" differ); query parameters
// match an id by its decimal or text form.
//
// Every public member is safe to call from the test thread while requests
// are being served. Direct setters change the state like the matching
// operation would (they move the etag too).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qvnsync/core/id.h"
#include "qvnsync/core/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qvn::test {

class FakeFiles {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;          // 0: an ephemeral port
    std::string cert_file;  // both set: serve HTTPS with this PEM
    std::string key_file;   // certificate and key
    int threads = 32;      // worker threads (gates and stalls hold one each)
    // Violations left at destruction fail the running test (gtest).
    bool fail_on_violations = true;
  };

  // One request as the server received it, logged before it is handled.
  struct Request {
    int number = 0;        // 1-based, in arrival order
    std::string method;
    std::string op;        // the "op" query parameter ("" when absent)
    Pairs query;           // every query pair in order, decoded
    Pairs headers;         // names as sent; order not kept
    std::string body;
    int connection = 0;    // the same number for requests on one connection
    std::string path;      // the URL path, e.g. "/sync-api.php"
    std::string remote_addr;

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // The first query value of that name, or nullopt.
    std::optional<std::string> param(std::string_view name) const;
    // The body parsed as JSON (throws when it is not JSON).
    Json json() const;
  };

  // A scripted deviation from the real answer.
  struct Fault {
    // Replace the answer: status, body and content type. Without a status
    // the real answer goes out (possibly cut, stalled or with headers).
    std::optional<int> status;
    std::string body;
    std::string content_type = "application/json";
    // Extra answer headers, e.g. {"Set-Cookie", "sid=1; Path=/"}.
    Pairs headers;
    // Close the connection without sending a byte.
    bool close = false;
    // Declare the full length but send only this many body bytes, then
    // close the connection.
    std::optional<std::size_t> cut_after;
    // Send this many body bytes, then stop sending until release_stalls(),
    // the server stops, or `stall_for` has passed; then send the rest.
    std::optional<std::size_t> stall_after;
    std::optional<std::chrono::milliseconds> stall_for;
    // Answer with a redirect to the same URL on `redirect_host` (empty: the
    // host name the request used) and this server's port.
    std::optional<std::string> redirect_host;
    int redirect_status = 307;
    // After `body`, keep sending filler ("x") for ever, chunked, until the
    // client hangs up or the server stops. Needs `status`.
    bool endless = false;
    // How many matching requests get it; -1 for every one.
    int times = 1;

    static Fault answer(int status, std::string body,
                        std::string content_type = "application/json");
    // {"ok":false,"kind":kind,"error":error} with that status.
    static Fault error(int status, const std::string& kind,
                       const std::string& error);
    static Fault cut(std::size_t after_bytes);
    static Fault stall(std::size_t after_bytes = 0);
    static Fault close_connection();
    static Fault redirect(std::string host = "");
    static Fault header(std::string name, std::string value);
    // An answer with this status whose body starts with `prefix` and never
    // ends.
    static Fault endless_body(int status, std::string prefix,
                              std::string content_type = "application/json");
    Fault& repeat(int n) { times = n; return *this; }
  };

  // Holds matching requests until released.
  class Gate {
   public:
    explicit Gate(std::string op) : op_(std::move(op)) {}
    // Lets every held and every later request through.
    void release();
    // Lets one held (or the next) request through.
    void release_one();
    int arrived() const;
    // Waits until at least n requests have reached the gate; false on
    // timeout (real time).
    bool wait_arrived(int n = 1, double timeout_s = 10.0) const;
    const std::string& op() const { return op_; }

   private:
    friend class FakeFiles;
    void pass();      // blocks a serving thread
    void shut_down();  // the server stops: let everyone through
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::string op_;
    int arrived_ = 0;
    int passes_ = 0;
    bool open_ = false;
  };

  struct FolderInfo {
    Id id;
    std::optional<Id> parent_id;
    std::string name;
    bool trashed = false;
  };
  struct VersionInfo {
    Id id;
    std::int64_t version = 0;
    std::string saved_at;
    std::int64_t size = 0;
    std::string sha256;
  };
  struct FileInfo {
    Id id;
    std::optional<Id> folder_id;
    std::string name;
    std::int64_t size = 0;
    std::string sha256;      // always the real digest of the content
    bool sha_known = true;   // false: the tree sends null until `hash`
    std::string updated_at;
    bool trashed = false;
    std::int64_t version = 1;
    std::vector<VersionInfo> versions;  // old versions, newest first
  };
  struct UploadInfo {
    Id id;
    std::int64_t size = 0;
    std::string sha256;
    std::optional<Id> folder_id;
    std::string name;
    std::optional<Id> replace_id;
    std::optional<std::string> base_sha256;
    std::int64_t chunk_limit = 0;  // the most bytes one chunk may carry
    std::string data;
    bool finished = false;
    std::optional<Id> result;  // the file made by the finish
  };

  FakeFiles();
  explicit FakeFiles(Options opts);
  ~FakeFiles();
  FakeFiles(const FakeFiles&) = delete;
  FakeFiles& operator=(const FakeFiles&) = delete;

  // "http://127.0.0.1:<port>" (https in TLS mode), no trailing slash.
  std::string base_url() const;
  // The same with another host name, e.g. "localhost".
  std::string base_url_as(const std::string& host) const;
  // The endpoint, base_url() + "/sync-api.php".
  std::string api_url() const;
  int port() const { return port_; }
  // Stops serving: releases gates and stalls, closes every connection.
  // The destructor calls it.
  void stop();

  // --- accounts and tokens ---------------------------------------------
  // The first account added is the default one of the direct setters and
  // of browser sign-in.
  void add_account(const std::string& login, const std::string& password,
                   const std::string& name = "", const std::string& email = "");
  // A new valid token for the account, as a sign-in would make it.
  std::string issue_token(const std::string& login = "");
  void revoke_token(const std::string& token);
  bool token_valid(const std::string& token) const;
  // Answer of link_start / link_poll: each new browser sign-in walks this
  // script, one entry per poll, the last one repeating. Entries: "pending",
  // "approved", "denied", "expired", "used", "" (no status member), or any
  // other text (sent as is). Default: {"pending", "approved"}.
  void set_link_script(std::vector<std::string> statuses);
  void set_link_expires_in(std::optional<int> seconds);  // default 600
  // The account that an approved browser sign-in signs in (default: first).
  void set_link_account(const std::string& login);

  // --- identifiers -----------------------------------------------------
  void set_text_ids(bool on);
  void push_next_id(Id id);

  // --- account content (default account unless `login` is given) --------
  Id add_folder(const std::optional<Id>& parent, const std::string& name,
                const std::string& login = "");
  // The name is stored as given (no cleaning), so tests can build odd trees.
  Id add_file(const std::optional<Id>& folder, const std::string& name,
              const std::string& content, const std::string& login = "");
  // Adds a new current version; the old current becomes a version.
  void add_version(const Id& file, const std::string& content,
                   const std::string& login = "");
  // Makes the tree send null for the file's sha256 until `hash` is asked.
  void forget_sha(const Id& file, const std::string& login = "");
  void trash_item(const Id& id, const std::string& login = "");
  void rename_item(const Id& id, const std::string& name,
                   const std::string& login = "");

  std::optional<FileInfo> file(const Id& id, const std::string& login = "") const;
  std::optional<FolderInfo> folder(const Id& id, const std::string& login = "") const;
  std::vector<FileInfo> files(const std::string& login = "") const;      // trash included
  std::vector<FolderInfo> folders(const std::string& login = "") const;  // trash included
  // The live file at a '/'-separated path below the top ("Docs/a.txt").
  std::optional<FileInfo> file_at(const std::string& path,
                                  const std::string& login = "") const;
  std::optional<FolderInfo> folder_at(const std::string& path,
                                      const std::string& login = "") const;
  // The current content of a file, or of one of its versions.
  std::string content(const Id& file, const std::string& login = "") const;
  std::string version_content(const Id& file, const Id& version,
                              const std::string& login = "") const;
  // Content stored under a digest (empty optional when unknown).
  std::optional<std::string> blob(const std::string& sha256) const;
  std::string etag(const std::string& login = "") const;
  std::optional<UploadInfo> upload(const Id& id) const;
  std::vector<UploadInfo> uploads() const;

  // The clean-up the service applies to every name it stores (mkdir, move,
  // new uploads): trim, control characters and slashes to one blank, blank
  // runs to one, blanks and dots off both ends, at most 255 code points.
  static std::string clean_name(std::string_view name);

  // --- behaviour switches ----------------------------------------------
  // The upload_start answer's chunk_size: nullopt leaves it out (default),
  // else the JSON value as is (null, 0, 65536, 1e12 ...).
  void set_chunk_size(std::optional<Json> value);
  // Keep only the first n bytes of every chunk (the answer tells the truth).
  void set_chunk_keep(std::optional<std::size_t> n);
  // Answer upload_start with done:true when the content is already stored
  // (default on).
  void set_dedupe(bool on);
  // Total bytes of live current content allowed per account (default none).
  void set_quota(std::optional<std::int64_t> bytes);
  // Send X-QVN-SHA256 on downloads (default on).
  void set_sha_header(bool on);
  // Ignore Range on downloads and answer 200 with everything (default off).
  void set_ignore_range(bool on);
  // Wait this long before handling each request (default none), as a
  // server far away would make the client wait: each connection's serving
  // thread waits on its own, so requests on several connections wait at
  // once. A stop ends the waits.
  void set_delay(std::chrono::milliseconds per_request);

  // --- request log -------------------------------------------------------
  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& op) const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits (real time, bounded) until at least n requests were received.
  bool wait_requests(std::size_t n, double timeout_s = 10.0) const;

  // --- the envelope ------------------------------------------------------
  // What is wrong with a request to the endpoint, as the service sees it:
  // every broken rule in `problems`, and in `missing` the "always" fields
  // it lacks (such a request is refused).
  struct EnvelopeCheck {
    std::vector<std::string> problems;
    std::vector<std::string> missing;
  };
  static EnvelopeCheck check_envelope(const Request& r);
  // Every rule broken so far, as "request N (op): problem".
  std::vector<std::string> violations() const;
  // The same, and forgets them (they then fail no test).
  std::vector<std::string> take_violations();

  // --- faults and gates --------------------------------------------------
  // "*" matches every op.
  void fault(const std::string& op, Fault f);
  void fault_at(int request_number, Fault f);
  void clear_faults();
  void release_stalls();
  std::shared_ptr<Gate> gate(const std::string& op);

 private:
  struct Account;
  struct Upload;
  struct LinkSession;
  struct State;
  struct Reply;

  void serve(const httplib::Request& req, httplib::Response& res);
  Reply handle(const Request& logged, const std::string& bearer,
               const std::vector<std::string>& missing);
  void send(const httplib::Request& req, httplib::Response& res, Reply reply,
            const std::optional<Fault>& fault);
  std::optional<Fault> take_fault(const Request& r);
  // The set_delay wait of one request, on its serving thread.
  void wait_delay();
  int connection_number(const httplib::Request& req);
  void close_peer(const httplib::Request& req);

  std::unique_ptr<State> st_;
  std::unique_ptr<httplib::Server> svr_;
  Options opts_;
  int port_ = 0;
  std::string scheme_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace qvn::test
