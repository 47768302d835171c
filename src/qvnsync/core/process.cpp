#include "qvnsync/core/process.h"

#include <csignal>

namespace qvn {

void init_process() {
#ifndef _WIN32
  // A peer that closes its socket must give us an error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace qvn
