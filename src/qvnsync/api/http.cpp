#include "qvnsync/api/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <exception>
#include <mutex>

#include "qvnsync/core/errors.h"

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

}  // namespace

// The state of one transfer, shared with the libcurl callbacks.
struct Transfer {
  BodySink* sink = nullptr;   // streamed answer
  std::string* body = nullptr;  // buffered answer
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

std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  try {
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
        t->final = t->head.status >= 200 && !is_followed_redirect(t->head);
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
    // Bodies of redirects and 1xx answers are not ours.
    if (!t->final) return len;
    if (t->sink) {
      t->deliver_head();
      for (std::size_t off = 0; off < len; off += STREAM_PIECE)
        t->sink->on_data(buf + off, std::min(STREAM_PIECE, len - off));
    } else {
      t->body->append(buf, len);
    }
    return len;
  } catch (...) {
    t->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// Adds the extra CA file to the trust store of a new TLS context, on top of
// the system's roots.
CURLcode on_ssl_ctx(CURL*, void* ctx, void* parm) {
  const auto* file = static_cast<const std::string*>(parm);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx));
  if (!store || X509_STORE_load_file(store, file->c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

[[noreturn]] void throw_transport(CURLcode rc, const Transfer& t) {
  std::string msg = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(rc);
  // Once the final answer's headers are in, a broken connection cut its body.
  const bool in_body = t.final;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      throw TimeoutError(msg);
    case CURLE_TOO_MANY_REDIRECTS:
      throw TooManyRedirects(msg);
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

struct Session::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_m;
  std::vector<CURL*> idle;
  static constexpr std::size_t MAX_IDLE = 16;

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<Impl*>(u)->locks[static_cast<std::size_t>(d)].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* u) {
    static_cast<Impl*>(u)->locks[static_cast<std::size_t>(d)].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard lk(pool_m);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) throw std::bad_alloc();
    return h;
  }
  void release(CURL* h) {
    {
      std::lock_guard lk(pool_m);
      if (idle.size() < MAX_IDLE) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

Session::Session(SessionOptions opt) : opt_(std::move(opt)), impl_(std::make_unique<Impl>()) {
  global_init();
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
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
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

}  // namespace

Response Session::perform(const Request& req, Transfer& t) {
  CURL* h = impl_->acquire();
  curl_slist* hdrs = nullptr;
  struct Cleanup {
    Impl* impl;
    CURL* h;
    curl_slist*& hdrs;
    ~Cleanup() {
      curl_slist_free_all(hdrs);
      impl->release(h);
    }
  } cleanup{impl_.get(), h, hdrs};

  // libcurl 7.88 loses the cookie file list on reset (a small leak per
  // request); emptying it first frees it. The cookies stay in the share.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, nullptr);
  curl_easy_reset(h);
  const long timeout_ms =
      std::max(1L, static_cast<long>(std::ceil(std::max(req.timeout, 0.001) * 1000)));
  const long timeout_s = std::max(1L, static_cast<long>(std::ceil(req.timeout)));

  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, no file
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
  // Each wait for data: under 1 byte/s for `timeout` seconds ends the
  // transfer. There is deliberately no limit on the whole transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout_s);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt_.extra_ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &opt_.extra_ca_file);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (req.accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (t.sink) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(STREAM_PIECE));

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

  CURLcode rc = curl_easy_perform(h);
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
