#include "kestovan/base/foreign_jobs.hpp"

#include <utility>
#include <vector>

namespace kestovan::base {

std::shared_ptr<void> ForeignJobs::begin(boost::asio::execution_context& ctx) { return begin(ctx, nullptr); }

std::shared_ptr<void> ForeignJobs::begin(boost::asio::execution_context& ctx, std::function<void()> abort) {
  auto& jobs = boost::asio::use_service<ForeignJobs>(ctx);
  std::uint64_t slot = 0;
  bool late = false;
  {
    std::lock_guard lock(jobs.mu_);
    ++jobs.running_;
    late = jobs.shutting_down_;
    if (abort && !late) {
      slot = ++jobs.last_slot_;
      jobs.aborts_.emplace(slot, std::move(abort));
    }
  }
  std::shared_ptr<void> ticket(nullptr, [&jobs, slot](void*) {
    std::lock_guard lock(jobs.mu_);
    if (slot != 0) jobs.aborts_.erase(slot);
    if (--jobs.running_ == 0) jobs.idle_.notify_all();
  });
  if (late && abort) abort();
  return ticket;
}

void ForeignJobs::shutdown() {
  std::vector<std::function<void()>> aborts;
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  aborts.reserve(aborts_.size());
  for (auto& entry : aborts_) aborts.push_back(std::move(entry.second));
  aborts_.clear();
  // Called unlocked: an abort may end its job on the spot, releasing the ticket here.
  lock.unlock();
  for (auto& abort : aborts) abort();
  aborts.clear();
  lock.lock();
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace kestovan::base
