#pragma once
// Helpers shared by the file-service client tests.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qvnsync/core/errors.h"

namespace qvn::test {

// A loopback port where nothing listens: connections to it are refused.
inline int refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound but never listening, and now closed
  return ntohs(a.sin_port);
}

// Runs `f`, expects an ApiError (or subclass) and returns a copy of it.
template <class F>
ApiError expect_api_error(F&& f) {
  try {
    f();
  } catch (const ApiError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected ApiError, got: " << e.what();
    return ApiError(-1, "<other>", e.what());
  }
  ADD_FAILURE() << "expected ApiError, nothing was thrown";
  return ApiError(-1, "<none>", "");
}

}  // namespace qvn::test
