#include "kestovan/base/warm_pool.hpp"

#include <system_error>
#include <utility>

namespace kestovan::base {

namespace {

// A moved-from move_only_function is left unspecified; an emptied one says it holds nothing.
WarmPool::Job take(WarmPool::Job& job) {
  WarmPool::Job out = std::move(job);
  job = nullptr;
  return out;
}

}  // namespace

WarmPool::WarmPool(std::size_t width) : width_(width == 0 ? 1 : width) { workers_.reserve(width_); }

WarmPool::~WarmPool() {
  stop();
  join();
}

void WarmPool::post(Job job) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    job = nullptr;  // its destruction may post elsewhere: not under the lock
    return;
  }
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->job = std::move(job);
    lock.unlock();
    worker->wake.notify_one();
    return;
  }
  if (workers_.size() < width_) {
    auto worker = std::make_unique<Worker>();
    worker->job = std::move(job);
    Worker* self = worker.get();
    try {
      // It takes the lock, and with it its job, once this post is done.
      worker->thread = std::thread([this, self] { work(*self); });
    } catch (const std::system_error&) {
      // No thread to be had: the job waits for one that runs.
      if (workers_.empty()) throw;
      queue_.push_back(take(worker->job));
      return;
    }
    workers_.push_back(std::move(worker));
    return;
  }
  queue_.push_back(std::move(job));
}

void WarmPool::stop() {
  std::deque<Job> dropped;
  std::vector<Job> handed;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(queue_);
    for (auto& worker : workers_)
      if (worker->job) handed.push_back(take(worker->job));
    idle_.clear();
    for (auto& worker : workers_) worker->wake.notify_one();
  }
  // Destroyed here, unlocked, as their destructors tell their waiters.
}

void WarmPool::join() {
  std::vector<std::thread*> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& worker : workers_)
      if (worker->thread.joinable()) threads.push_back(&worker->thread);
  }
  for (auto* thread : threads) thread->join();
}

std::size_t WarmPool::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::size_t WarmPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void WarmPool::work(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    Job job;
    if (self.job) {
      job = take(self.job);
    } else if (stopped_) {
      return;
    } else if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
    } else {
      idle_.push_back(&self);
      self.wake.wait(lock, [&] { return static_cast<bool>(self.job) || stopped_; });
      continue;
    }
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before this thread takes another
    lock.lock();
  }
}

}  // namespace kestovan::base
