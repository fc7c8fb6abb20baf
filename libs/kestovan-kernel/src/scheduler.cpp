#include "kestovan/kernel/scheduler.hpp"

#include <fmt/format.h>

#include <mutex>

#include "kernel_log.hpp"

namespace kestovan::kernel {

using types::AgentId;

AgentScheduler::AgentScheduler(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void AgentScheduler::roll_window(UsageTracker& t) const {
  const auto now = clock_();
  if (now - t.window_start >= kWindow) {
    t.tokens = 0;
    t.window_start = now;
  }
}

void AgentScheduler::register_agent(const AgentId& id, const types::ResourceQuota& quota) {
  {
    std::unique_lock lock(quotas_mutex_);
    quotas_.insert_or_assign(id, quota);
  }
  std::unique_lock lock(usage_mutex_);
  usage_.insert_or_assign(id, UsageTracker{0, clock_()});
}

void AgentScheduler::unregister_agent(const AgentId& id) {
  {
    std::unique_lock lock(quotas_mutex_);
    quotas_.erase(id);
  }
  std::unique_lock lock(usage_mutex_);
  usage_.erase(id);
}

KernelResult<void> AgentScheduler::check_quota(const AgentId& id) {
  std::uint64_t limit = 0;
  {
    std::shared_lock lock(quotas_mutex_);
    auto q = quotas_.find(id);
    if (q == quotas_.end()) return {};
    limit = q->second.max_llm_tokens_per_hour;
  }
  std::unique_lock lock(usage_mutex_);
  auto t = usage_.find(id);
  if (t == usage_.end()) return {};
  roll_window(t->second);
  if (limit != 0 && t->second.tokens > limit)
    return std::unexpected(
        types::DuskwellError::QuotaExceeded(fmt::format("Token limit exceeded: {} / {}", t->second.tokens, limit)));
  return {};
}

void AgentScheduler::record_usage(const AgentId& id, const types::TokenUsage& usage) {
  std::unique_lock lock(usage_mutex_);
  auto t = usage_.find(id);
  if (t == usage_.end()) return;
  roll_window(t->second);
  t->second.tokens += usage.input_tokens + usage.output_tokens;
}

std::optional<std::uint64_t> AgentScheduler::token_headroom(const AgentId& id) {
  std::shared_lock quota_lock(quotas_mutex_);
  auto q = quotas_.find(id);
  if (q == quotas_.end() || q->second.max_llm_tokens_per_hour == 0) return std::nullopt;
  const std::uint64_t limit = q->second.max_llm_tokens_per_hour;
  std::unique_lock lock(usage_mutex_);
  auto t = usage_.find(id);
  if (t == usage_.end()) return std::nullopt;
  roll_window(t->second);
  return t->second.tokens >= limit ? 0 : limit - t->second.tokens;
}

void AgentScheduler::reset_usage(const AgentId& id) {
  std::unique_lock lock(usage_mutex_);
  auto t = usage_.find(id);
  if (t != usage_.end()) t->second = UsageTracker{0, clock_()};
}

std::optional<std::uint64_t> AgentScheduler::used_tokens(const AgentId& id) const {
  std::shared_lock lock(usage_mutex_);
  auto t = usage_.find(id);
  if (t == usage_.end()) return std::nullopt;
  return t->second.tokens;
}

void AgentScheduler::store_task(const AgentId& id, AgentTaskHandle handle) {
  std::unique_lock lock(tasks_mutex_);
  tasks_.insert_or_assign(id, std::move(handle));
}

void AgentScheduler::abort_task(const AgentId& id) {
  std::optional<AgentTaskHandle> handle;
  {
    std::unique_lock lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    handle = std::move(it->second);
    tasks_.erase(it);
  }
  handle->abort();
  kernel_log()->debug("Aborted agent task agent={}", id.to_string());
}

}  // namespace kestovan::kernel
