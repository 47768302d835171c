#pragma once
// ConnectProxy: a small HTTP proxy on 127.0.0.1 that serves CONNECT only,
// the tunnel an "https_proxy" gives an https request. Bytes are relayed
// both ways until one side closes; the other is then closed too, as a real
// proxy does, so a server that drops a connection drops it for the client.
//
//   ConnectProxy proxy;
//   ScopedEnv via("https_proxy", proxy.url().c_str());  // as a user would
//   FilesAPI api(tls_files.base_url(), tok, 60, clock, ca_file);
//   ...
//   EXPECT_EQ(proxy.targets().at(0), "127.0.0.1:" + std::to_string(port));
//
// A request that is not CONNECT gets 405; a target that can't be reached
// gets 502.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace qvn::test {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  // The "host:port" of every CONNECT received, in order.
  std::vector<std::string> targets() const;
  // Closes every tunnel and stops listening. The destructor calls it.
  void stop();

 private:
  void accept_loop();
  void serve(Socket client);
  void relay(Socket a, Socket b);
  void track(Socket fd);
  void forget(Socket fd);
  bool stopping() const;

  mutable std::mutex m_;
  Socket listen_fd_ = kNoSocket;
  int port_ = 0;
  bool stopping_ = false;
  std::vector<std::string> targets_;
  std::vector<Socket> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qvn::test
