#pragma once
// Transfers: the content transfers of a run's plan items (a NAS push's copy
// into a temporary file on the NAS, a pull's copy or download into a
// temporary file here, a cloud push's upload), done ahead of the run's loop
// on a few worker threads, while the run's thread keeps doing everything
// else in key order.
//
//   Transfers ahead(4, stop);
//   ahead.add(key, bytes, [&](const StopFn& stop) { ...; return Fetched{tmp, st}; });
//   ...
//   std::optional<Fetched> f = ahead.take(key);  // waits; rethrows its failure
//   ahead.drop(key);                             // not taken: cancelled, file removed
//
// Threads: add, add_failed, take, drop and the destructor are called from
// one thread (the run's); the jobs run on the workers, one job at a time
// per worker, each with a `stop` that also turns true when its transfer is
// no longer wanted. A job must leave no file behind when it raises.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qvnsync/core/callbacks.h"
#include "qvnsync/core/json.h"
#include "qvnsync/platform/fs.h"

namespace qvn {

// A finished transfer: a temporary file, checked and fsynced (or open in
// `file` to be fsynced by the place), its status, and its folder as the
// transfer opened it (for the place). An upload
// leaves no file (`tmp` empty): it brings the service's answer, unread,
// and the path the file was sent to.
struct Fetched {
  std::filesystem::path tmp;
  platform::FileStatus st;
  std::shared_ptr<const platform::Dir> folder;
  // The temporary file, open, when its transfer left its fsync to the
  // place (PlaceDurably::unsynced): a copy between disks. Closed otherwise.
  platform::File file{};
  Json answer{};
  std::string sent_as{};
};

class Transfers {
 public:
  using Job = std::function<Fetched(const StopFn& stop)>;

  // Starts `workers` threads (at least one). `stop` is the run's: every
  // job's stop returns true once it does. It is called from the workers.
  Transfers(std::size_t workers, StopFn stop);
  // Drains: cancels every transfer, waits for the workers to end, and
  // removes every temporary file that was not taken.
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Queues the transfer of `key`, about `bytes` bytes.
  void add(const std::string& key, std::int64_t bytes, Job job);
  // Records that the transfer of `key` failed before it began: taking it
  // raises `error`.
  void add_failed(const std::string& key, std::exception_ptr error);
  // Waits for the transfer of `key` and hands its file to the caller (who
  // places or removes it), or raises what the transfer raised. nullopt when
  // no transfer of `key` is held.
  std::optional<Fetched> take(const std::string& key);
  // Ends the transfer of `key` when it was not taken: a queued one never
  // starts, a running one is told to stop and waited for, and a finished
  // one's file is removed.
  void drop(const std::string& key);

  // Transfers added and neither taken nor dropped, and their bytes.
  std::size_t held() const { return slots_.size(); }
  std::int64_t held_bytes() const { return held_bytes_; }

 private:
  struct Slot;
  void work();
  void wait_done(std::unique_lock<std::mutex>& lock, const Slot& s);

  StopFn stop_;
  std::mutex m_;
  std::condition_variable work_cv_, done_cv_;
  // The slot the run's thread waits for (under m_): a worker wakes it for
  // that one alone, not for every transfer that ends.
  const Slot* awaited_ = nullptr;
  bool closing_ = false;
  std::deque<std::shared_ptr<Slot>> queue_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;  // run's thread only
  std::int64_t held_bytes_ = 0;                         // run's thread only
  std::vector<std::thread> workers_;
};

}  // namespace qvn
