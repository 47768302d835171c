/*
 * Runs queued jobs on worker threads and hands each result back by key. A job's slot sits both in
 * the queue, which the workers empty from the front, and in the key map. The worker stores the
 * result or the exception there and marks the slot done under the mutex. Taking or dropping a key
 * first removes it from the map, then waits for that mark.
 */
#include "qvnsync/engine/transfers.h"

#include <atomic>

#include "qvnsync/core/errors.h"

namespace qvn {

namespace {

void remove_tmp(Fetched& f) {
  f.file = platform::File();  // closed first: Windows removes no open file
  if (f.tmp.empty()) return;  // an upload's
  std::error_code ignore;
  std::filesystem::remove(f.tmp, ignore);
}

}  // namespace

struct Transfers::Slot {
  std::int64_t bytes = 0;
  Job job;
  // Atomic because a running job's stop reads it without m_.
  std::atomic<bool> cancel{false};
  bool done = false;  // under m_
  std::optional<Fetched> out;
  std::exception_ptr error;
};

Transfers::Transfers(std::size_t workers, StopFn stop) : stop_(std::move(stop)) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  // A constructor that throws gets no destructor call, and destroying a joinable std::thread ends
  // the program: the threads already started must be joined here.
  try {
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    {
      std::lock_guard g(m_);
      closing_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Transfers::~Transfers() {
  {
    std::lock_guard g(m_);
    closing_ = true;
    for (auto& [k, s] : slots_) s->cancel = true;
    for (auto& s : queue_) s->done = true;  // never started
    queue_.clear();
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
  // The workers have ended, so the slots are read without m_.
  for (auto& [k, s] : slots_)
    if (s->out) remove_tmp(*s->out);
}

void Transfers::work() {
  std::unique_lock lock(m_);
  for (;;) {
    work_cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    // Woken with nothing queued: closing_ is set.
    if (queue_.empty()) return;
    std::shared_ptr<Slot> s = std::move(queue_.front());
    queue_.pop_front();
    Job job = std::move(s->job);
    lock.unlock();
    std::optional<Fetched> out;
    std::exception_ptr error;
    try {
      Slot* raw = s.get();
      StopFn stop = [this, raw] { return raw->cancel.load() || (stop_ && stop_()); };
      check_stop(stop);
      out = job(stop);
    } catch (...) {
      error = std::current_exception();
    }
    job = nullptr;  // its captures go on this thread, before the slot is done
    lock.lock();
    s->out = std::move(out);
    s->error = error;
    s->done = true;
    // awaited_ is set under this same lock, so no wake is lost: the waiter either sees done or is
    // already registered.
    if (awaited_ == s.get()) done_cv_.notify_all();
  }
}

void Transfers::wait_done(std::unique_lock<std::mutex>& lock, const Slot& s) {
  if (s.done) return;
  awaited_ = &s;
  done_cv_.wait(lock, [&] { return s.done; });
  awaited_ = nullptr;
}

void Transfers::add(const std::string& key, std::int64_t bytes, Job job) {
  auto s = std::make_shared<Slot>();
  s->bytes = bytes;
  s->job = std::move(job);
  {
    std::lock_guard g(m_);
    queue_.push_back(s);
  }
  slots_[key] = s;
  held_bytes_ += bytes;
  work_cv_.notify_one();
}

void Transfers::add_failed(const std::string& key, std::exception_ptr error) {
  auto s = std::make_shared<Slot>();
  s->error = std::move(error);
  s->done = true;
  slots_[key] = std::move(s);
}

std::optional<Fetched> Transfers::take(const std::string& key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  std::shared_ptr<Slot> s = std::move(it->second);
  slots_.erase(it);
  // Given back before the wait, so a transfer that raises leaves the count too; one from
  // add_failed gives back 0.
  held_bytes_ -= s->bytes;
  std::unique_lock lock(m_);
  wait_done(lock, *s);
  if (s->error) std::rethrow_exception(s->error);
  return std::move(s->out);
}

void Transfers::drop(const std::string& key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) return;
  std::shared_ptr<Slot> s = std::move(it->second);
  slots_.erase(it);
  held_bytes_ -= s->bytes;
  s->cancel = true;
  {
    std::unique_lock lock(m_);
    for (auto q = queue_.begin(); q != queue_.end(); ++q) {
      if (*q == s) {
        queue_.erase(q);
        // No worker will reach this slot now: without the mark, wait_done would never return.
        s->done = true;
        break;
      }
    }
    wait_done(lock, *s);
  }
  if (s->out) remove_tmp(*s->out);
}

}  // namespace qvn
