#pragma once
// Helpers shared by the file-service client tests.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qvnsync/core/errors.h"
#include "support/loopback.h"

namespace qvn::test {

// A loopback port where nothing listens: connections to it are refused.
inline int refused_port() { return refused_loopback_port(); }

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
