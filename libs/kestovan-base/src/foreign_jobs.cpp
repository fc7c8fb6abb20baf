#include "kestovan/base/foreign_jobs.hpp"

namespace kestovan::base {

std::shared_ptr<void> ForeignJobs::begin(boost::asio::execution_context& ctx) {
  auto& jobs = boost::asio::use_service<ForeignJobs>(ctx);
  {
    std::lock_guard lock(jobs.mu_);
    ++jobs.running_;
  }
  return std::shared_ptr<void>(nullptr, [&jobs](void*) {
    std::lock_guard lock(jobs.mu_);
    if (--jobs.running_ == 0) jobs.idle_.notify_all();
  });
}

void ForeignJobs::shutdown() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace kestovan::base
