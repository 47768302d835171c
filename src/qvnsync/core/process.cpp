#include "qvnsync/core/process.h"

#include <csignal>

#include "qvnsync/api/http.h"

namespace qvn {

void init_process() {
#ifndef _WIN32
  // A peer that closes its socket must give us an error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // libcurl's global set-up is not safe to race with other threads.
  http::global_init();
}

}  // namespace qvn
