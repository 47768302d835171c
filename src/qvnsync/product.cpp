#include "qvnsync/product.h"

#include <cstdlib>

namespace qvn {

const std::string& UPDATE_URL() {
  static const std::string url = [] {
    const char* v = std::getenv("QVNSYNC_UPDATE_URL");
    return std::string(v ? v : BUILTIN_UPDATE_URL);
  }();
  return url;
}

namespace {
// Read at load time, so a later change of the environment has no effect.
[[maybe_unused]] const bool update_url_read = (UPDATE_URL(), true);
}  // namespace

#ifndef QVN_UPDATE_KEY
#define QVN_UPDATE_KEY ""
#endif

const std::string& UPDATE_KEY() {
  static const std::string key = QVN_UPDATE_KEY;
  return key;
}

std::string user_agent() { return std::string(APP_NAME) + " " + APP_VERSION; }

}  // namespace qvn
