/*
 * Answers HTTP requests on a loopback port with scripted bytes, pauses, stalls and closes, so that
 * a test decides each reply down to the byte. One thread accepts connections and starts a worker
 * for each; a worker reads a request, logs it, takes the next queued script or else the default,
 * and plays its steps. One mutex guards the queue, the log, the open sockets and the stop flag.
 * One condition variable wakes both tests waiting for requests and workers held in a step.
 */
#include "support/raw_responder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qvn::test {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char other than EOF.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

}  // namespace

RawResponder::Script& RawResponder::Script::send(std::string bytes) {
  steps_.push_back({Step::Kind::Send, std::move(bytes), {}});
  return *this;
}

RawResponder::Script& RawResponder::Script::pause(std::chrono::milliseconds ms) {
  steps_.push_back({Step::Kind::Pause, "", ms});
  return *this;
}

RawResponder::Script& RawResponder::Script::stall() {
  steps_.push_back({Step::Kind::Stall, "", {}});
  return *this;
}

RawResponder::Script& RawResponder::Script::close() {
  steps_.push_back({Step::Kind::Close, "", {}});
  return *this;
}

std::optional<std::string> RawResponder::Received::header(const std::string& name) const {
  // The first match wins when a header was sent more than once.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string RawResponder::http(int status, const std::string& body,
                               const std::string& content_type,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Always counted from the body and written after the caller's headers. A reply with a wrong or
  // missing length has to be built by hand and given to Script::send.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

RawResponder::RawResponder() {
  // Set without the lock, as no other thread exists yet; the acceptor starts last, once the port
  // is listening.
  default_.send(http(404, R"({"ok":false,"kind":"not_found","error":"No script."})"));
  listen_fd_ = listen_loopback(256, port_, "RawResponder");
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawResponder::~RawResponder() { stop(); }

std::string RawResponder::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void RawResponder::push(Script s) {
  std::lock_guard lk(m_);
  scripts_.push_back(std::move(s));
}

void RawResponder::set_default(Script s) {
  std::lock_guard lk(m_);
  default_ = std::move(s);
}

void RawResponder::release() {
  std::lock_guard lk(m_);
  // Stalled workers compare this with the value they saw when their stall began. A release
  // therefore frees the stalls already waiting, and one that starts later needs another.
  ++release_epoch_;
  cv_.notify_all();
}

std::vector<RawResponder::Received> RawResponder::requests() const {
  std::lock_guard lk(m_);
  return log_;
}

std::size_t RawResponder::request_count() const {
  std::lock_guard lk(m_);
  return log_.size();
}

bool RawResponder::wait_requests(std::size_t n, double timeout_s) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s),
                      [&] { return log_.size() >= n; });
}

int RawResponder::connections() const {
  std::lock_guard lk(m_);
  return conn_count_;
}

void RawResponder::stop() {
  {
    std::lock_guard lk(m_);
    // A second call, such as the destructor's after a test's own stop(), has nothing left to do.
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
    // Shut but not yet closed: threads may still be using these sockets, and a closed number could
    // be given to a new one under them.
    shut(listen_fd_);
    for (Socket fd : conn_fds_) shut(fd);
  }
  // The acceptor goes first, so that no worker can be added after the list is taken.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(m_);
    // Moved out so that the joins run without the mutex, which a worker needs to finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  close_socket(listen_fd_);
}

bool RawResponder::stopping() const {
  std::lock_guard lk(m_);
  return stopping_;
}

void RawResponder::accept_loop() {
  while (await_readable(listen_fd_, [this] { return stopping(); })) {
    const Socket fd = accept_from(listen_fd_);
    std::lock_guard lk(m_);
    // stop() may have run between the accept and this lock. It did not see this socket in
    // conn_fds_, so it is closed here and gets no worker.
    if (stopping_) {
      if (fd != kNoSocket) close_socket(fd);
      return;
    }
    if (fd == kNoSocket) return;
    int conn = ++conn_count_;
    conn_fds_.push_back(fd);
    workers_.emplace_back([this, fd, conn] { serve(fd, conn); });
  }
}

// Reads one request from `fd`, false when the connection ends or stops first. `buf` belongs to the
// connection: bytes past this request stay in it and begin the next one.
bool RawResponder::read_request(Socket fd, std::string& buf, Received& out) {
  auto more = [&] {
    char tmp[16384];
    if (!await_readable(fd, [this] { return stopping(); })) return false;
    const long n = recv_some(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return false;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.rfind(' ');
  out.method = first.substr(0, sp1);
  // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
  // which gives the 2 characters from 4, "/a". With fewer than two spaces it is empty.
  out.target = sp2 > sp1 ? first.substr(sp1 + 1, sp2 - sp1 - 1) : "";
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos)
      out.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    pos = e + 2;
  }
  std::size_t length = 0;
  if (auto cl = out.header("Content-Length")) length = std::stoull(*cl);
  // Such a client may hold its body back until it gets this line, and the loop below would wait
  // for it.
  if (auto ex = out.header("Expect"); ex && iequals(*ex, "100-continue") && length > 0)
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  while (buf.size() < length)
    if (!more()) return false;
  out.body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

void RawResponder::serve(Socket fd, int conn) {
  std::string buf;
  bool open = true;
  while (open) {
    Received r;
    if (!read_request(fd, buf, r)) break;
    // The worker's own copy, so the steps play without the mutex while tests go on queueing
    // scripts.
    Script script;
    {
      std::lock_guard lk(m_);
      if (stopping_) break;
      r.number = static_cast<int>(log_.size()) + 1;
      r.connection = conn;
      // Logged before any reply byte goes out, so a client that has its answer finds the request
      // in the log. Taking the script under the same lock keeps scripts in the order of the log.
      log_.push_back(r);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      } else {
        script = default_;
      }
      cv_.notify_all();
    }
    // When the steps run out without a Close, the connection stays open and the next request is
    // read from it.
    for (const Step& s : script.steps()) {
      if (s.kind == Step::Kind::Send) {
        if (!send_all(fd, s.bytes)) {
          open = false;
          break;
        }
      } else if (s.kind == Step::Kind::Close) {
        open = false;
        break;
      } else {
        std::unique_lock lk(m_);
        std::uint64_t epoch = release_epoch_;
        auto done = [&] { return stopping_ || release_epoch_ != epoch; };
        // A pause runs its full time unless the server stops; release() ends stalls only.
        if (s.kind == Step::Kind::Pause)
          cv_.wait_for(lk, s.ms, [&] { return stopping_; });
        else
          cv_.wait(lk, done);
        if (stopping_) {
          open = false;
          break;
        }
      }
    }
  }
  std::lock_guard lk(m_);
  // Off the list before it is closed, under the lock, so stop() can't shut a number that now
  // belongs to another socket.
  conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
  shut(fd);
  close_socket(fd);
}

}  // namespace qvn::test
