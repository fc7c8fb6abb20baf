#pragma once
// Threads for blocking jobs that hand each job to the thread that went idle last. A run of
// short jobs (the database steps of one turn) then stays on one or two threads whose CPU
// caches and allocator caches are warm, where a pool that wakes its idle threads in turn
// spreads them over every thread it has. The pool starts threads as they are needed, up to
// its width, so jobs that wait long (on locks, disks, remote servers, child processes) do
// not hold up the others until that many wait at once; beyond it, jobs queue.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestovan::base {

class WarmPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WarmPool(std::size_t width);
  // Stops and joins.
  ~WarmPool();
  WarmPool(const WarmPool&) = delete;
  WarmPool& operator=(const WarmPool&) = delete;

  // Runs `job` on one of the pool's threads. A job must not throw. Once the pool is stopped
  // the job is destroyed at once, unrun.
  void post(Job job);
  // Destroys every job not yet begun, unrun; the running ones end, then their threads.
  void stop();
  // Waits for every thread to end; call after stop(), not from a pool thread.
  void join();
  // How many threads have been started, and how many of them wait for a job.
  std::size_t threads() const;
  std::size_t idle() const;

 private:
  struct Worker {
    std::condition_variable wake;
    Job job;  // handed over by post() while the worker waits
    std::thread thread;
  };

  void work(Worker& self);

  const std::size_t width_;
  mutable std::mutex mu_;
  std::vector<Worker*> idle_;  // the one idle last at the back
  std::deque<Job> queue_;      // jobs no thread was free for
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopped_ = false;
};

}  // namespace kestovan::base
