#pragma once
// The few socket calls the test kit's loopback servers (RawResponder,
// ConnectProxy) make, the same on POSIX and on Windows (Winsock).
//
//   int port = 0;
//   Socket l = listen_loopback(64, port, "RawResponder");
//   while (await_readable(l, [&] { return stopping(); })) {
//     Socket c = accept_from(l);
//     ...
//   }
//
// Every socket is made so that a started program does not inherit it.
// On POSIX a shutdown() from another thread ends a blocked recv() or
// accept(); Winsock's does not, so there await_readable() waits in short
// slices and asks `stopping` between them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qvn::test {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
#else
using Socket = int;
#endif
inline constexpr Socket kNoSocket = static_cast<Socket>(-1);

// A socket listening on 127.0.0.1 at a free port, which goes to `port`.
// Throws std::runtime_error naming `who` when it can't.
Socket listen_loopback(int backlog, int& port, const char* who);
// A port on 127.0.0.1 where nothing listens (it was bound, never listened
// on, and let go): connections to it are refused.
int refused_loopback_port();
// The next connection, with Nagle's delay off; kNoSocket once the
// listener is shut or failed.
Socket accept_from(Socket listener);
// A TCP connection to "host:port" ("[v6]:port" too), or kNoSocket.
Socket dial(const std::string& target);

// True once `s` has bytes or its end to read; false when `stopping` said
// so first (asked on Windows only, see above).
bool await_readable(Socket s, const std::function<bool()>& stopping);
// Which of a and b has something to read or has ended; both false when
// `stopping` said so first or the wait failed.
struct Readable {
  bool a = false;
  bool b = false;
};
Readable await_either(Socket a, Socket b, const std::function<bool()>& stopping);

// Bytes read (0 at the peer's end, < 0 on an error); an interrupted call
// is made again.
long recv_some(Socket s, char* buf, std::size_t n);
// Sends every byte; false when the connection is gone (never a signal).
bool send_all(Socket s, const char* p, std::size_t n);
inline bool send_all(Socket s, const std::string& bytes) {
  return send_all(s, bytes.data(), bytes.size());
}
// Ends both directions (the peer reads its end); the socket stays open.
void shut(Socket s);
void close_socket(Socket s);

}  // namespace qvn::test
