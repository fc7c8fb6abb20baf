#include "kestovan/kernel/audit_log.hpp"

namespace kestovan::kernel {

std::string InMemoryAuditLog::record(std::string agent_id, AuditAction action, std::string detail,
                                     std::string outcome) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(agent_id), action, std::move(detail), std::move(outcome), base::Timestamp::now()});
  while (entries_.size() > capacity_) entries_.pop_front();
  return std::to_string(entries_.size());
}

std::vector<AuditEntry> InMemoryAuditLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace kestovan::kernel
