/*
 * Runs an HTTP CONNECT proxy on loopback for tests and records the targets asked for. One thread
 * accepts clients and gives each a worker, which reads the request head, dials the target and
 * relays bytes until an end closes or the proxy stops. m_ guards the stop flag, the open sockets,
 * the workers and the targets; stop() sets the flag and shuts the sockets to end the threads, then
 * joins them.
 */
#include "support/connect_proxy.h"

#include <algorithm>
#include <stdexcept>

namespace qvn::test {

ConnectProxy::ConnectProxy() {
  // The listener must exist before the thread starts, as accept_loop() uses listen_fd_ at once.
  listen_fd_ = listen_loopback(64, port_, "ConnectProxy");
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() { stop(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lk(m_);
  return targets_;
}

void ConnectProxy::stop() {
  {
    std::lock_guard lk(m_);
    if (stopping_) return;
    stopping_ = true;
    shut(listen_fd_);
    for (Socket fd : fds_) shut(fd);
  }
  // Once the acceptor is joined no worker can be added, so the swap below catches them all. They
  // are joined without m_, which they need in order to finish.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(m_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  close_socket(listen_fd_);
}

bool ConnectProxy::stopping() const {
  std::lock_guard lk(m_);
  return stopping_;
}

void ConnectProxy::track(Socket fd) {
  std::lock_guard lk(m_);
  // stop() has already gone through fds_ in this case, so the late socket is shut here.
  if (stopping_) shut(fd);
  fds_.push_back(fd);
}

void ConnectProxy::forget(Socket fd) {
  std::lock_guard lk(m_);
  // Removal and closing share one lock, so stop() cannot shut a descriptor number that has been
  // closed and reused.
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  shut(fd);
  close_socket(fd);
}

void ConnectProxy::accept_loop() {
  while (await_readable(listen_fd_, [this] { return stopping(); })) {
    const Socket fd = accept_from(listen_fd_);
    // Held from the check to the new worker, so stop() either finds this socket in fds_ or is
    // noticed here.
    std::lock_guard lk(m_);
    if (stopping_) {
      if (fd != kNoSocket) close_socket(fd);
      return;
    }
    if (fd == kNoSocket) return;
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Copies bytes both ways until either side ends or the proxy stops.
void ConnectProxy::relay(Socket a, Socket b) {
  char buf[65536];
  const Socket ends[2] = {a, b};
  while (true) {
    const Readable r = await_either(a, b, [this] { return stopping(); });
    if (!r.a && !r.b) return;
    const bool ready[2] = {r.a, r.b};
    for (int i = 0; i < 2; ++i) {
      if (!ready[i]) continue;
      const long n = recv_some(ends[i], buf, sizeof buf);
      // ends[1 - i] is the opposite side: bytes from a go to b, and the reverse.
      if (n <= 0 || !send_all(ends[1 - i], buf, static_cast<std::size_t>(n))) return;
    }
  }
}

void ConnectProxy::serve(Socket client) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    // Byte by byte: nothing past the head is taken from the tunnel.
    if (!await_readable(client, [this] { return stopping(); }) ||
        recv_some(client, &c, 1) <= 0)
      return forget(client);
    head += c;
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  // "CONNECT host:443 HTTP/1.1" has its spaces at 7 and 16, giving "host:443". A line with a
  // single space has sp1 equal to sp2 and is refused.
  if (line.compare(0, 8, "CONNECT ") != 0 || sp2 <= sp1) {
    send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return forget(client);
  }
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lk(m_);
    // Recorded before dialling, so targets() also lists hosts that could not be reached.
    targets_.push_back(target);
  }
  const Socket server = dial(target);
  if (server == kNoSocket) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return forget(client);
  }
  track(server);
  if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) relay(client, server);
  forget(server);
  forget(client);
}

}  // namespace qvn::test
