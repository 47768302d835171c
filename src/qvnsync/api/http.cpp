#include "qvnsync/api/http.h"

#include <curl/curl.h>
#ifndef _WIN32
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/root_certs.h"

namespace qvn::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

using SteadyTime = std::chrono::steady_clock::time_point;

}  // namespace

// The state of one transfer, shared with the libcurl callbacks.
struct Transfer {
  CURL* h = nullptr;
  BodySink* sink = nullptr;   // streamed answer
  std::size_t piece = STREAM_PIECE;
  std::string* body = nullptr;  // buffered answer
  std::size_t max_body = 0;     // 0: no limit
  const StopFn* stop = nullptr;
  std::size_t taken = 0;        // bytes of the final answer's body so far
  // The wait for data: when a byte last moved either way (or a connection
  // was made, or a header line came in), and the counters that tell.
  std::chrono::duration<double> timeout{60};
  SteadyTime last_move = std::chrono::steady_clock::now();
  curl_off_t seen_dl = 0, seen_ul = 0;
  bool timed_out = false;
  Response head;
  bool seen_status = false;   // a status line arrived for the current answer
  bool headers_done = false;  // the current answer's header block ended
  bool final = false;         // ...and it is the answer whose body we keep
  bool delivered = false;     // on_headers was called
  std::exception_ptr error;   // thrown inside a callback; rethrown after
  char errbuf[CURL_ERROR_SIZE] = {};

  void deliver_head() {
    if (sink && !delivered) {
      delivered = true;
      sink->on_headers(head);
    }
  }
};

namespace {

// A redirect that libcurl will follow rather than the answer itself.
bool is_followed_redirect(const Response& r) {
  return r.status >= 300 && r.status < 400 && r.status != 304 &&
         find_header(r.headers, "Location").has_value();
}

// Why the redirect answer in `t` must not be followed, or "" when it may.
// libcurl keeps an https request on https by itself; this keeps plain http
// on this computer: from a loopback http address only to https or to
// another loopback address.
std::string refused_redirect(const Transfer& t) {
  auto location = find_header(t.head.headers, "Location");
  char* current = nullptr;
  if (!location || curl_easy_getinfo(t.h, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
      !current)
    return "";
  CURLU* u = curl_url();
  if (!u) throw std::bad_alloc();
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_u{u};
  // The same parse libcurl uses when it follows, relative to the current
  // address. What can't be parsed is refused: we can't tell where it leads.
  const std::string refused = "Refused to follow a redirect to " + *location;
  if (curl_url_set(u, CURLUPART_URL, current, 0) != CURLUE_OK ||
      curl_url_set(u, CURLUPART_URL, location->c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return refused + ".";
  char* scheme = nullptr;
  char* host = nullptr;
  std::string sch, hst;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) sch = scheme;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) hst = host;
  curl_free(scheme);
  curl_free(host);
  if (!iequals(sch, "http")) return "";
  if (starts_with_nocase(current, "http://") && is_loopback_host(hst)) return "";
  return "Refused to follow a redirect to plain http://" + hst +
         ": plain http:// is only allowed for a server on this computer.";
}

std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  try {
    t->last_move = std::chrono::steady_clock::now();
    std::string_view line(buf, len);
    if (starts_with_nocase(line, "HTTP/")) {
      // A new answer begins (after a redirect or a 1xx): forget the last.
      t->head.status = 0;
      t->head.headers.clear();
      t->seen_status = true;
      t->headers_done = false;
      t->final = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        long code = 0;
        for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
          code = code * 10 + (line[i] - '0');
        t->head.status = code;
      }
    } else if (trim(line).empty()) {
      if (t->seen_status && !t->headers_done) {
        t->headers_done = true;
        const bool redirect = is_followed_redirect(t->head);
        t->final = t->head.status >= 200 && !redirect;
        if (redirect) {
          if (std::string why = refused_redirect(*t); !why.empty()) throw InvalidUrl(why);
        }
      }
    } else if (!t->headers_done) {
      if ((line[0] == ' ' || line[0] == '\t') && !t->head.headers.empty()) {
        // An obsolete folded line continues the previous header.
        auto& v = t->head.headers.back().second;
        v += ' ';
        v += trim(line);
      } else {
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
          t->head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
      }
    }
    return len;
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

std::size_t on_write(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  try {
    t->last_move = std::chrono::steady_clock::now();
    // Bodies of redirects and 1xx answers are not ours.
    if (!t->final) return len;
    if (t->sink) t->deliver_head();
    for (std::size_t off = 0; off < len; off += t->piece) {
      const std::size_t part = std::min(t->piece, len - off);
      if (t->taken > 0) check_stop(*t->stop);
      if (t->max_body && part > t->max_body - t->taken)
        throw BodyTooLarge(t->head.status, t->max_body);
      if (t->sink)
        t->sink->on_data(buf + off, part);
      else
        t->body->append(buf + off, part);
      t->taken += part;
    }
    // Time the sink took (writing, waiting on a speed limiter) is no wait
    // for the server.
    t->last_move = std::chrono::steady_clock::now();
    return len;
  } catch (...) {
    t->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// Called about once a second while nothing moves, and often while data
// flows: ends a wait for data that took longer than the time-out, and polls
// the stop callback while a body is being read.
int on_progress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  try {
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != t->seen_dl || ulnow != t->seen_ul) {
      t->seen_dl = dlnow;
      t->seen_ul = ulnow;
      t->last_move = now;
    }
    if (t->final && t->taken > 0) check_stop(*t->stop);
    if (now - t->last_move > t->timeout) {
      t->timed_out = true;
      return 1;
    }
    return 0;
  } catch (...) {
    t->error = std::current_exception();
    return 1;
  }
}

// A connection is ready (made, or reused, through any proxy) and the
// request is about to go: the wait for data starts afresh, so a slow
// connect doesn't eat into the wait for the answer.
int on_prereq(void* ud, char*, char*, int, int) {
  static_cast<Transfer*>(ud)->last_move = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

#ifndef _WIN32
// Adds the extra CA file to the trust store of a new TLS context, on top of
// the system's roots.
CURLcode on_ssl_ctx(CURL*, void* ctx, void* parm) {
  const auto* file = static_cast<const std::string*>(parm);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx));
  if (!store || X509_STORE_load_file(store, file->c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}
#endif

[[noreturn]] void throw_transport(CURLcode rc, const Transfer& t) {
  std::string msg = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(rc);
  // Once the final answer's headers are in, a broken connection cut its body.
  const bool in_body = t.final;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      throw TimeoutError(msg);
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.timed_out)
        throw TimeoutError("No data arrived for " +
                           std::to_string(static_cast<long>(std::ceil(t.timeout.count()))) +
                           " seconds.");
      throw TransportError(msg);
    case CURLE_TOO_MANY_REDIRECTS:
      throw TooManyRedirects(msg);
    case CURLE_BAD_FUNCTION_ARGUMENT:
      // libcurl's answer to a header line it can't store, such as a folded
      // line with no header before it.
      if (t.seen_status && !t.headers_done)
        throw TransportError("The server's answer has a malformed header line.");
      throw TransportError(msg);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw InvalidUrl(msg);
    case CURLE_PARTIAL_FILE:
      throw BodyCutShort(msg);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      if (in_body) throw BodyCutShort(msg);
      throw ConnectError(msg);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
    case CURLE_WEIRD_SERVER_REPLY:
      throw ConnectError(msg);
    default:
      throw TransportError(msg);
  }
}

std::once_flag global_once;

}  // namespace

BodyTooLarge::BodyTooLarge(long status_, std::size_t limit_)
    : TransportError("The answer (HTTP " + std::to_string(status_) + ") is longer than " +
                     std::to_string(limit_) + " bytes."),
      status(status_),
      limit(limit_) {}

bool is_loopback_host(std::string_view h) {
  std::string host(h);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts (the URL parser has
  // already normalised other IPv4 forms).
  int parts = 0;
  int first = -1;
  for (std::size_t i = 0; i <= host.size();) {
    std::size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    std::string_view part = std::string_view(host).substr(i, j - i);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }))
      return false;
    int v = 0;
    for (char c : part) v = v * 10 + (c - '0');
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

std::optional<std::string> find_header(const Headers& headers,
                                       std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out = v;
  return out;
}

std::string url_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void global_init() {
  std::call_once(global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Kept-alive connections live in the connection cache of a multi handle;
// the session keeps a pool of them, each serving one request at a time.
// Every request gets a new easy handle: one that ran a transfer keeps state
// of it that a later transfer may trip over (libcurl before 8.1 keeps a
// pointer to the previous answer's last header, and a next answer that
// opens with a folded line writes through it into freed memory). The cost
// of a new handle is a few allocations; connections and TLS sessions are
// reused as before.
struct Session::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_m;
  std::vector<CURLM*> idle;
  const std::string* extra_ca_file = nullptr;
#ifdef _WIN32
  // Schannel has no hook into its trust store and takes one set of roots,
  // which replaces the system's: the system's roots and the extra file's,
  // read once, as one PEM blob.
  std::once_flag roots_once;
  std::string roots;
  std::string roots_error;
#endif
  static constexpr std::size_t MAX_IDLE = 16;
  // Kept-alive connections per cache: libcurl's own default for an easy
  // handle.
  static constexpr long MAX_CONNECTS = 5;

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<Impl*>(u)->locks[static_cast<std::size_t>(d)].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* u) {
    static_cast<Impl*>(u)->locks[static_cast<std::size_t>(d)].unlock();
  }

  // A connection cache to run one transfer in.
  CURLM* acquire() {
    {
      std::lock_guard lk(pool_m);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (!m) throw std::bad_alloc();
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, MAX_CONNECTS);
    return m;
  }
  void release(CURLM* m) {
    {
      std::lock_guard lk(pool_m);
      if (idle.size() < MAX_IDLE) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

  // A new easy handle with what every request of this session shares.
  CURL* new_handle() {
    CURL* h = curl_easy_init();
    if (!h) throw std::bad_alloc();
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, no file
    if (!extra_ca_file->empty()) {
      try {
        trust_extra_ca(h);
      } catch (...) {
        curl_easy_cleanup(h);
        throw;
      }
    }
    return h;
  }

  // A TLS backend that cannot take the extra roots would verify against the
  // system's alone: a request that should work would fail, so say why.
  void trust_extra_ca(CURL* h) {
#ifdef _WIN32
    std::call_once(roots_once, [this] {
      std::ifstream in(path_from_utf8(*extra_ca_file), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (!in || text.str().empty())
        roots_error = "The extra certificate authority file " + *extra_ca_file +
                      " cannot be read.";
      else
        roots = platform::system_root_certs_pem() + "\n" + text.str();
    });
    if (!roots_error.empty()) throw TransportError(roots_error);
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
    CURLcode rc = curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
#else
    CURLcode rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, extra_ca_file);
#endif
    if (rc != CURLE_OK)
      throw TransportError(std::string("The extra certificate authority cannot be used: ") +
                           curl_easy_strerror(rc));
  }
};

Session::Session(SessionOptions opt) : opt_(std::move(opt)), impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->extra_ca_file = &opt_.extra_ca_file;
  impl_->share = curl_share_init();
  if (!impl_->share) throw std::bad_alloc();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Session::~Session() {
  for (CURLM* m : impl_->idle) curl_multi_cleanup(m);
  impl_->idle.clear();
  curl_share_cleanup(impl_->share);
}

namespace {

curl_slist* append_header(curl_slist* list, const std::string& line) {
  curl_slist* n = curl_slist_append(list, line.c_str());
  if (!n) {
    curl_slist_free_all(list);
    throw std::bad_alloc();
  }
  return n;
}

bool is_https(std::string_view url) { return starts_with_nocase(url, "https://"); }

// Runs the easy handle's transfer to its end in the multi handle `m`, the
// way curl_easy_perform does in its own.
CURLcode run_transfer(CURLM* m) {
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) break;
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) return msg->data.result;
      break;  // no result: cannot happen, reported below
    }
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  if (mc == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
  throw TransportError(std::string("libcurl: ") + curl_multi_strerror(mc));
}

}  // namespace

Response Session::perform(const Request& req, Transfer& t) {
  CURLM* m = impl_->acquire();
  CURL* h = nullptr;
  bool added = false;
  curl_slist* hdrs = nullptr;
  struct Cleanup {
    Impl* impl;
    CURLM* m;
    CURL*& h;
    bool& added;
    curl_slist*& hdrs;
    ~Cleanup() {
      // The connection stays in m's cache; the easy handle goes.
      if (added) curl_multi_remove_handle(m, h);
      if (h) curl_easy_cleanup(h);
      curl_slist_free_all(hdrs);
      impl->release(m);
    }
  } cleanup{impl_.get(), m, h, added, hdrs};
  h = impl_->new_handle();

  const long timeout_ms =
      std::max(1L, static_cast<long>(std::ceil(std::max(req.timeout, 0.001) * 1000)));
  t.h = h;
  t.timeout = std::chrono::duration<double>(std::max(req.timeout, 0.001));
  t.max_body = req.max_body;
  t.stop = &req.stop;

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https server may not send us to plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, is_https(req.url) ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, opt_.max_redirects);
  // Custom "Authorization" headers stay with the first host (libcurl's
  // default): never carried to another host, port or scheme.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, opt_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Each wait for data ends after `timeout` seconds without a byte moving
  // (on_progress). libcurl's own low-speed check averages the speed over
  // several seconds and would let a 2 s wait run for 8. There is
  // deliberately no limit on the whole transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  // Behind an HTTPS proxy (https_proxy) the tunnel's "200 Connection
  // established" would reach on_header as if it were the server's answer,
  // and a connection dropped before the real answer would look like a cut
  // body (no retry). The proxy's headers are not ours.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, req.fresh_connection ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, req.accept_encoding ? "" : nullptr);
  t.piece = t.sink ? std::clamp<std::size_t>(req.piece, 1024, STREAM_PIECE) : STREAM_PIECE;
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(t.sink ? t.piece : CURL_MAX_WRITE_SIZE));

  // No "Expect: 100-continue": the body goes with the request.
  hdrs = append_header(hdrs, "Expect:");
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.method == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    std::string_view b = req.body.value_or(std::string_view{});
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.empty() ? "" : b.data());
    // A body-less POST carries no form content type.
    if (!req.body) hdrs = append_header(hdrs, "Content-Type:");
  } else {
    throw std::invalid_argument("unsupported HTTP method " + req.method);
  }
  for (const auto& [name, value] : req.headers)
    hdrs = append_header(hdrs, value.empty() ? name + ";" : name + ": " + value);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  if (CURLMcode mc = curl_multi_add_handle(m, h); mc != CURLM_OK) {
    if (mc == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
    throw TransportError(std::string("libcurl: ") + curl_multi_strerror(mc));
  }
  added = true;
  CURLcode rc = run_transfer(m);
  if (t.error) std::rethrow_exception(t.error);
  if (rc != CURLE_OK) throw_transport(rc, t);
  t.deliver_head();  // an empty body still reaches the sink's on_headers
  return t.head;
}

Response Session::send(const Request& req) {
  std::string body;
  Transfer t;
  t.body = &body;
  Response r = perform(req, t);
  r.body = std::move(body);
  return r;
}

Response Session::send(const Request& req, BodySink& sink) {
  Transfer t;
  t.sink = &sink;
  return perform(req, t);
}

}  // namespace qvn::http
