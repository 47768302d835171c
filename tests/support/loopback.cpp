/*
 * Makes, waits on and closes TCP sockets behind one set of calls. The platform differences sit
 * mostly in small helpers at the top, so the wait loop and the functions that open, read and send
 * need few branches of their own. A server gets its listener from listen_loopback, then waits,
 * accepts and reads; dial is the client's side. Whoever gets a socket back must hand it to
 * close_socket.
 */
#include "support/loopback.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <mutex>
#include <stdexcept>

namespace qvn::test {
namespace {

#ifdef _WIN32
// The header spells the type without including Winsock, so a mismatch in size or in the "no
// socket" value has to stop the build here.
static_assert(sizeof(Socket) == sizeof(SOCKET) && static_cast<SOCKET>(kNoSocket) == INVALID_SOCKET);

// Winsock wants a start per process before its first call; its count is
// never taken down again, as the servers live until the program ends.
void start_winsock() {
  static std::once_flag once;
  // If the start throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
      throw std::runtime_error("cannot start Winsock");
  });
}

Socket new_socket(int family, int type, int protocol) {
  start_winsock();
  return WSASocketW(family, type, protocol, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool interrupted() { return WSAGetLastError() == WSAEINTR; }
constexpr int kSendFlags = 0;  // Winsock raises no signal
// How long one slice of a stoppable wait is.
constexpr int kSliceMs = 50;
using PollEntry = WSAPOLLFD;
int poll_some(PollEntry* fds, int n, int ms) { return WSAPoll(fds, static_cast<ULONG>(n), ms); }
#else
Socket new_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

bool interrupted() { return errno == EINTR; }
constexpr int kSendFlags = MSG_NOSIGNAL;
// Negative means poll() waits without a limit, and await_any then never asks `stopping`.
constexpr int kSliceMs = -1;  // shutdown() wakes the wait
using PollEntry = pollfd;
int poll_some(PollEntry* fds, int n, int ms) { return ::poll(fds, static_cast<nfds_t>(n), ms); }
#endif

void no_delay(Socket s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Waits for any of `fds` to be readable; false when `stopping` said so
// or the wait failed.
bool await_any(PollEntry* fds, int n, const std::function<bool()>& stopping) {
  while (true) {
    // Asked before each slice, so a stop is noticed after at most one slice even when no bytes
    // come.
    if (kSliceMs >= 0 && stopping()) return false;
    const int r = poll_some(fds, n, kSliceMs);
    if (r > 0) return true;
    // A result of 0 is a slice that ran out, and an interrupted wait is no failure: both go round
    // again.
    if (r < 0 && !interrupted()) return false;
  }
}

}  // namespace

Socket listen_loopback(int backlog, int& port, const char* who) {
  const Socket s = new_socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) throw std::runtime_error(std::string(who) + ": socket failed");
#ifndef _WIN32
  // On Windows this would let another program take the port over.
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  // The port is left at 0, which has the system pick a free one at bind(); getsockname() then
  // reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close_socket(s);
    throw std::runtime_error(std::string(who) + ": cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return s;
}

int refused_loopback_port() {
  const Socket s = new_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s == kNoSocket) throw std::runtime_error("cannot make a socket");
  // The port has to be read while the socket is still open; after the close there is nothing left
  // to ask.
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close_socket(s);
  if (!bound) throw std::runtime_error("cannot bind a port on 127.0.0.1");
  return ntohs(a.sin_port);
}

Socket accept_from(Socket listener) {
  while (true) {
#ifdef _WIN32
    const Socket s = ::accept(listener, nullptr, nullptr);
    // Not inherited by a started program, as every socket made here.
    if (s != kNoSocket) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // A client that gave up before it was accepted is no fault of the listener, so the loop goes
    // on to the next one.
    const bool again = s == kNoSocket && (interrupted() || WSAGetLastError() == WSAECONNRESET);
#else
    const Socket s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const bool again = s == kNoSocket && (interrupted() || errno == ECONNABORTED);
#endif
    if (again) continue;
    if (s != kNoSocket) no_delay(s);
    return s;
  }
}

Socket dial(const std::string& target) {
  // The last colon splits host from port, as an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and "80", and the brackets are then cut to leave "::1".
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return kNoSocket;
  std::string host = target.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
#ifdef _WIN32
  // getaddrinfo() is a Winsock call too and comes before the first new_socket(), which would
  // otherwise do the start.
  start_winsock();
#endif
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), target.substr(colon + 1).c_str(), &hints, &res) != 0)
    return kNoSocket;
  Socket s = kNoSocket;
  for (addrinfo* a = res; a && s == kNoSocket; a = a->ai_next) {
    s = new_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s != kNoSocket && ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      close_socket(s);
      s = kNoSocket;
    }
  }
  freeaddrinfo(res);
  if (s != kNoSocket) no_delay(s);
  return s;
}

bool await_readable(Socket s, const std::function<bool()>& stopping) {
#ifdef _WIN32
  PollEntry fd{};
  fd.fd = s;
  fd.events = POLLIN;
  return await_any(&fd, 1, stopping);
#else
  (void)s;
  (void)stopping;
  return true;  // the recv() or accept() itself waits, and shutdown() ends it
#endif
}

Readable await_either(Socket a, Socket b, const std::function<bool()>& stopping) {
  PollEntry fds[2]{};
  fds[0].fd = a;
  fds[1].fd = b;
  fds[0].events = fds[1].events = POLLIN;
  if (!await_any(fds, 2, stopping)) return {};
  // poll() reports a hangup or an error without being asked. Both count as readable, so that the
  // caller's next read meets the end instead of waiting again.
  constexpr auto ready = POLLIN | POLLHUP | POLLERR;
  return {(fds[0].revents & ready) != 0, (fds[1].revents & ready) != 0};
}

long recv_some(Socket s, char* buf, std::size_t n) {
  while (true) {
    const long r = ::recv(s, buf, static_cast<int>(n), 0);
    if (r < 0 && interrupted()) continue;
    return r;
  }
}

bool send_all(Socket s, const char* p, std::size_t n) {
  while (n > 0) {
    // send() may take only part: with 10 bytes left and 4 taken, `p` moves on by 4 and the loop
    // sends the other 6. With n at 0 nothing is called and the result is true.
    const long w = ::send(s, p, static_cast<int>(n), kSendFlags);
    if (w < 0 && interrupted()) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void shut(Socket s) {
#ifdef _WIN32
  ::shutdown(s, SD_BOTH);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

void close_socket(Socket s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

}  // namespace qvn::test
