#include "kestovan/extensions/health.hpp"

#include <algorithm>

namespace kestovan::extensions {

void HealthMonitor::register_integration(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!records_.contains(id)) records_.emplace(id, IntegrationHealth{.id = id});
}

void HealthMonitor::report_ok(const std::string& id, std::uint32_t tools) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  auto& h = it->second;
  const auto now = base::Timestamp::now();
  h.status = IntegrationStatus::Ready;
  h.error_message.clear();
  h.tool_count = tools;
  h.last_ok = now;
  h.last_error.reset();
  h.consecutive_failures = 0;
  h.reconnect_attempts = 0;
  h.reconnecting = false;
  if (!h.connected_since) h.connected_since = now;
}

void HealthMonitor::report_error(const std::string& id, const std::string& error) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  auto& h = it->second;
  h.status = IntegrationStatus::Error;
  h.error_message = error;
  h.last_error = error;
  h.consecutive_failures = h.consecutive_failures == UINT32_MAX ? UINT32_MAX : h.consecutive_failures + 1;
  h.connected_since.reset();
}

void HealthMonitor::mark_reconnecting(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  it->second.reconnecting = true;
  if (it->second.reconnect_attempts < UINT32_MAX) ++it->second.reconnect_attempts;
}

void HealthMonitor::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  records_.erase(id);
}

std::optional<IntegrationHealth> HealthMonitor::get_health(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<IntegrationHealth> HealthMonitor::all_health() const {
  std::lock_guard lock(mutex_);
  std::vector<IntegrationHealth> out;
  out.reserve(records_.size());
  for (const auto& [id, h] : records_) out.push_back(h);
  return out;
}

std::uint64_t reconnect_backoff_secs(std::uint32_t attempts, std::uint64_t max_backoff_secs) {
  const std::uint64_t backoff = std::uint64_t{5} << std::min<std::uint32_t>(attempts, 10);
  return std::min(backoff, max_backoff_secs);
}

}  // namespace kestovan::extensions
