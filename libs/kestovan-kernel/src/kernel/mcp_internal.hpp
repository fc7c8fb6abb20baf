#pragma once
// The kernel's live MCP connection set, shared by background start, reload and reconnects.
// The connection list is replaced whole (callers that hold the old one finish their calls on
// it); the tool list always mirrors it, connection by connection. When both locks are held,
// the connection lock comes first.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kestovan/base/watch.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/mcp_startup.hpp"

namespace kestovan::kernel {

// An asynchronous mutex bound to no executor (kernels outlive the io_contexts that call
// them in tests and tools).
class McpChangeLock {
 public:
  McpChangeLock() : McpChangeLock(base::watch_channel(false)) {}

  class Guard {
   public:
    explicit Guard(std::shared_ptr<McpChangeLock> lock) : lock_(std::move(lock)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    std::shared_ptr<McpChangeLock> lock_;
  };

  static boost::asio::awaitable<Guard> acquire(std::shared_ptr<McpChangeLock> lock) {
    base::WatchReceiver<bool> busy = lock->busy_tx_.subscribe();
    for (;;) {
      bool taken = false;
      {
        std::lock_guard g(lock->mutex_);
        if (!lock->busy_) {
          lock->busy_ = true;
          lock->busy_tx_.send(true);
          taken = true;
        }
      }
      if (taken) co_return Guard(std::move(lock));
      co_await busy.wait_for([](bool held) { return !held; });
    }
  }

 private:
  explicit McpChangeLock(std::pair<base::WatchSender<bool>, base::WatchReceiver<bool>> channel)
      : busy_tx_(std::move(channel.first)) {}
  void release() {
    std::lock_guard g(mutex_);
    busy_ = false;
    busy_tx_.send(false);
  }

  std::mutex mutex_;
  bool busy_ = false;
  base::WatchSender<bool> busy_tx_;
};

struct KernelMcp {
  // The lock every change of the connection set holds for its whole run.
  static std::shared_ptr<McpChangeLock> change_lock(DuskwellKernel& k);
  static std::vector<std::string> live_names(const DuskwellKernel& k);
  // Appends the connections, their tools first.
  static void add(DuskwellKernel& k, std::vector<std::shared_ptr<runtime::tools::McpConnection>> connections);
  // Drops every connection with one of the names and rebuilds the tool list from the rest;
  // the number dropped.
  static std::size_t drop(DuskwellKernel& k, const std::set<std::string, std::less<>>& names);
  // The server variables as the kernel resolves them.
  static McpEnvHydrator hydrator(const DuskwellKernel& k);
};

}  // namespace kestovan::kernel
