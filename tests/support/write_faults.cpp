/*
 * Turns a list of planned failures into one callback that counts calls by operation name and runs
 * the actions due. Counting and choosing happen under the lock, the actions after it.
 */
#include "support/write_faults.h"

namespace qvn::test {

WriteFaults& WriteFaults::at(const std::string& op, int nth, Act act) {
  acts_.push_back({{op, nth}, std::move(act)});
  return *this;
}

std::function<void(std::string_view, const std::string&)> WriteFaults::seam() {
  return [this](std::string_view op, const std::string& rel) {
    // These pointers lead into acts_, so an at() during a run could leave them dangling.
    std::vector<const Act*> due;
    {
      std::lock_guard g(m_);
      log.emplace_back(std::string(op), rel);
      auto it = count_.find(op);
      if (it == count_.end()) it = count_.emplace(std::string(op), 0).first;
      const int n = ++it->second;
      // With at("place", 2, f), the first "place" finds n = 1 and passes; the second finds n = 2
      // and runs f.
      for (const auto& [when, act] : acts_)
        if (when.first == op && (when.second == 0 || when.second == n)) due.push_back(&act);
    }
    for (const Act* act : due) (*act)(rel);  // outside the lock: an action may block
  };
}

int WriteFaults::calls(std::string_view op) const {
  std::lock_guard g(m_);
  auto it = count_.find(op);
  return it == count_.end() ? 0 : it->second;
}

WriteFaults::Act WriteFaults::os_error(int err) {
  return [err](const std::string& rel) { throw_os_error(err, "injected failure at " + rel); };
}

WriteFaults::Act WriteFaults::api_error(ErrorKind kind, std::string message, int status) {
  return [=](const std::string&) { throw ApiError(status, kind, message); };
}

}  // namespace qvn::test
