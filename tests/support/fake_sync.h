#pragma once
// FakeSync: the sync service as the window sees it (SyncControl), for
// window tests. It records what the window asked and answers from fields
// the test sets; its sync state is a real State in a folder of its own.
//
//   test::FakeSync svc;
//   svc.pending = {"0123456789ab:cloud"};      // a held deletion
//   MainWindow win(*cfg, svc, bridge, QIcon());
//   ...
//   EXPECT_EQ(svc.approved, (std::vector<std::pair<std::string, bool>>{{"0123456789ab:cloud", false}}));
//
// Like the service, approve takes the pair out of `pending`, and set_paused
// changes `paused()` before it returns. approve and apply_settings come
// from the window's service-job thread: their counters are atomic, and
// `pending` and `approved` are read by the test after the jobs drained.
// Everything else: GUI thread only.
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvnsync/service/sync_control.h"
#include "qvnsync/storage/state.h"
#include "support/temp_dir.h"

namespace qvn::test {

class FakeSync : public SyncControl {
 public:
  FakeSync();

  void sync_now() override { ++sync_now_calls; }
  void set_paused(bool p) override {
    is_paused = p;
    paused_calls.push_back(p);
  }
  void approve(const std::string& sub, bool ok) override;
  void apply_settings() override {
    ++apply_calls;
    note_thread();
  }
  bool paused() const override { return is_paused; }
  std::vector<std::string> pending_keys() const override {
    std::lock_guard g(m_);
    return pending;
  }
  std::vector<std::string> last_warnings() const override { return warnings; }
  std::uint64_t bytes_done() const override { return bytes; }
  std::shared_ptr<FilesAPI> api() const override { return client; }
  State& state() override { return *state_; }

  // What the window asked.
  int sync_now_calls = 0;
  std::atomic<int> apply_calls{0};
  std::atomic<int> approve_calls{0};
  // Calls of approve and apply_settings made on the thread that made the
  // fake (the GUI thread): the window must never wait on them there.
  std::atomic<int> gui_thread_calls{0};
  std::vector<bool> paused_calls;
  std::vector<std::pair<std::string, bool>> approved;

  // What the window reads.
  bool is_paused = false;
  std::vector<std::string> pending;
  std::vector<std::string> warnings;
  std::uint64_t bytes = 0;
  std::shared_ptr<FilesAPI> client;

 private:
  void note_thread() {
    if (std::this_thread::get_id() == made_on_) ++gui_thread_calls;
  }
  const std::thread::id made_on_ = std::this_thread::get_id();
  mutable std::mutex m_;  // pending and approved, while approve runs
  TempDir dir_;
  std::unique_ptr<State> state_;
};

}  // namespace qvn::test
