#pragma once
// The HTTP session of the file-service client, on libcurl.
//
// One Session serves many threads at once. Cookies, DNS answers and TLS
// sessions live in one libcurl share handle guarded by locks; kept-alive
// connections live in a pool of connection caches (multi handles), each
// lent to one request at a time, so the next request that takes the same
// cache reuses them. Each request runs on an easy handle of its own, made
// for it and dropped after it: a handle never carries state from one
// transfer into the next.
//
// Failures of the HTTP layer itself are TransportError subclasses
// (core/errors.h): ConnectError (no answer: refused, reset before the
// answer, TLS handshake or verification failed), TimeoutError (connecting
// or a wait for data took longer than the limit), BodyCutShort (the
// connection broke while the body was read), InvalidUrl and
// TooManyRedirects, and BodyTooLarge below (an answer longer than the
// request allows). An exception thrown by a body sink or by the request's
// stop callback (Interrupted) travels through libcurl untouched: it is
// kept, the transfer is aborted, and it is rethrown from send().
//
// Behind an HTTPS proxy the proxy's own "200 Connection established" is
// never taken for the server's answer: a connection that breaks before
// the server answers is a ConnectError with or without a proxy.
//
// Redirects are followed (at most SessionOptions::max_redirects in a row)
// but never from https to plain http, and plain http only from one
// address on this computer to another (loopback): a redirect that would
// carry a request in the clear off this computer is refused with
// InvalidUrl before anything is sent to it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvnsync/core/callbacks.h"
#include "qvnsync/core/errors.h"

namespace qvn::http {

// The final answer's body was longer than Request::max_body. Nothing past
// the limit was read.
class BodyTooLarge : public TransportError {
 public:
  BodyTooLarge(long status, std::size_t limit);
  const char* type_name() const noexcept override { return "BodyTooLarge"; }
  long status;        // of the answer
  std::size_t limit;  // the request's max_body
};

// True for a host name of this computer: "localhost" (with or without a
// final dot), 127.0.0.0/8 in dotted decimal, and ::1 (with or without
// brackets).
bool is_loopback_host(std::string_view host);

// Header name and value pairs, in the order sent or received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the header `name` (compared without regard to case), or
// nullopt. The last one wins when a header is repeated.
std::optional<std::string> find_header(const Headers& headers,
                                       std::string_view name);

// Query-string encoding of one name or value: everything but ASCII letters,
// digits and "-._~" is %XX-encoded.
std::string url_encode(std::string_view s);

struct Request {
  std::string method = "GET";  // GET, POST or PUT
  std::string url;             // with its query string
  Headers headers;             // besides the session's own
  // The body, for POST and PUT. nullopt sends none (a POST without a body
  // has "Content-Length: 0" and no content type). The bytes must outlive
  // the call.
  std::optional<std::string_view> body;
  // Seconds allowed for connecting and for each wait for data: a transfer
  // during which no byte moves either way for this long ends with a
  // TimeoutError about a second later at most. There is no limit on the
  // whole transfer: a slow but moving download never times out.
  double timeout = 60;
  // Ask for compressed answers (gzip and the like). Off for downloads,
  // whose bytes must arrive exactly as the server keeps them.
  bool accept_encoding = true;
  // Use a new connection. libcurl silently sends a request again when a
  // kept-alive connection turns out dead before any answer; a request that
  // must never be sent twice avoids that by not reusing one.
  bool fresh_connection = false;
  // The most bytes read from the network at once, and so the largest
  // piece a BodySink gets (1 KiB to STREAM_PIECE).
  std::size_t piece = 262144;
  // The most bytes of the final answer's body taken, buffered or streamed
  // to a sink; a longer body ends the transfer with BodyTooLarge once the
  // limit is passed. 0: no limit.
  std::size_t max_body = 0;
  // Polled while the final answer's body is read: before each piece but
  // the first, and about once a second while the body stalls. When it
  // returns true the transfer ends with Interrupted. A short answer that
  // arrives in one piece is never cut.
  StopFn stop;
};

struct Response {
  long status = 0;
  Headers headers;   // of the final answer (after redirects)
  std::string body;  // empty when the body went to a sink
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// Receives a streamed answer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final answer's status and headers, once, before its first body
  // byte, or after the transfer when the body is empty.
  virtual void on_headers(const Response& head) = 0;
  // One piece of the body, at most the request's piece size.
  virtual void on_data(const char* data, std::size_t n) = 0;
};

struct SessionOptions {
  std::string user_agent;
  // A PEM file of further certificate authorities to trust besides the
  // system's; empty for none. Verification itself is never switched off.
  std::string extra_ca_file;
  // The most redirects followed in a row.
  long max_redirects = 30;
};

// Pieces handed to a BodySink are at most this long.
inline constexpr std::size_t STREAM_PIECE = 262144;

struct Transfer;

class Session {
 public:
  explicit Session(SessionOptions opt);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends the request and reads the whole answer into Response::body.
  Response send(const Request& req);
  // Sends the request and streams the final answer's body into `sink`.
  // The returned Response has the status and headers but no body.
  Response send(const Request& req, BodySink& sink);

  const SessionOptions& options() const { return opt_; }

 private:
  struct Impl;
  Response perform(const Request& req, Transfer& t);
  SessionOptions opt_;
  std::unique_ptr<Impl> impl_;
};

// Process-wide libcurl set-up; init_process() calls it once before any
// thread starts.
void global_init();

}  // namespace qvn::http
