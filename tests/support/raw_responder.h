#pragma once
// RawResponder: a plain-socket HTTP server on 127.0.0.1 that answers each
// request with scripted bytes, for faults an ordinary server can't make:
// a body shorter than its Content-Length, a stall in the middle of an
// answer, a connection closed before or during the answer, malformed heads.
//
//   RawResponder raw;
//   raw.push(RawResponder::Script()
//                .send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc")
//                .close());                       // 97 bytes short
//   FilesAPI api(raw.base_url(), "tok");          // code under test
//   ...
//   EXPECT_EQ(raw.requests().at(0).target, "/sync-api.php?op=hello");
//
// Each request takes the next pushed script (first in, first out); when
// none is left the default script answers (a JSON 404 unless set). A script
// that does not close leaves the connection open for the next request.
// Requests are read whole (Content-Length bodies; "Expect: 100-continue"
// gets its interim answer) and logged before the script runs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.h"

namespace qvn::test {

class RawResponder {
 public:
  struct Step {
    enum class Kind { Send, Pause, Stall, Close };
    Kind kind;
    std::string bytes;               // Send
    std::chrono::milliseconds ms{};  // Pause
  };

  class Script {
   public:
    Script& send(std::string bytes);
    // Waits this long (real time) before the next step.
    Script& pause(std::chrono::milliseconds ms);
    // Waits until release() or stop().
    Script& stall();
    // Closes the connection; no later step runs.
    Script& close();
    const std::vector<Step>& steps() const { return steps_; }

   private:
    std::vector<Step> steps_;
  };

  struct Received {
    int number = 0;       // 1-based, in arrival order
    int connection = 0;   // 1-based, per accepted connection
    std::string method;
    std::string target;   // as on the request line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;  // any case
  };

  RawResponder();
  ~RawResponder();
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;

  // A whole HTTP/1.1 answer with a correct Content-Length.
  static std::string http(int status, const std::string& body,
                          const std::string& content_type = "application/json",
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  void push(Script s);
  void set_default(Script s);
  // Ends every stall, now and later ones too until the next stall() step
  // begins after this call.
  void release();
  std::vector<Received> requests() const;
  std::size_t request_count() const;
  // Waits (real time, bounded) until at least n requests were read.
  bool wait_requests(std::size_t n, double timeout_s = 10.0) const;
  // Number of connections accepted so far.
  int connections() const;
  void stop();

 private:
  void accept_loop();
  void serve(Socket fd, int conn);
  bool read_request(Socket fd, std::string& buf, Received& out);
  bool stopping() const;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Socket listen_fd_ = kNoSocket;
  int port_ = 0;
  bool stopping_ = false;
  std::uint64_t release_epoch_ = 0;
  std::deque<Script> scripts_;
  Script default_;
  std::vector<Received> log_;
  int conn_count_ = 0;
  std::vector<Socket> conn_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qvn::test
