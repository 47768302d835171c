/*
 * Logs an answer and drops every copy of its key from `pending` under one lock, then counts the
 * call.
 */
#include "support/fake_sync.h"

#include <algorithm>

namespace qvn::test {

FakeSync::FakeSync() : state_(std::make_unique<State>(dir_.path() / "state.db")) {}

void FakeSync::approve(const std::string& sub, bool ok) {
  {
    std::lock_guard g(m_);
    approved.emplace_back(sub, ok);
    pending.erase(std::remove(pending.begin(), pending.end(), sub), pending.end());
  }
  ++approve_calls;
  note_thread();
}

}  // namespace qvn::test
