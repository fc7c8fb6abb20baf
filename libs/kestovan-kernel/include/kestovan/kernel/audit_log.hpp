#pragma once
// Where turns leave their audit entries. The hash-chained trail implements this interface;
// until it is attached the kernel keeps the recent entries in memory.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kestovan/base/time.hpp"

namespace kestovan::kernel {

enum class AuditAction { AgentMessage, AgentSpawn, AgentKill, ShellExec };

struct AuditEntry {
  std::string agent_id;
  AuditAction action = AuditAction::AgentMessage;
  std::string detail;
  std::string outcome;
  base::Timestamp timestamp;
  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

class AuditLog {
 public:
  virtual ~AuditLog() = default;
  // Appends one entry; the returned text is the trail's own receipt.
  virtual std::string record(std::string agent_id, AuditAction action, std::string detail, std::string outcome) = 0;
};

// The newest entries, oldest first; the oldest go beyond `capacity`.
class InMemoryAuditLog : public AuditLog {
 public:
  explicit InMemoryAuditLog(std::size_t capacity = 10000) : capacity_(capacity) {}
  std::string record(std::string agent_id, AuditAction action, std::string detail, std::string outcome) override;
  std::vector<AuditEntry> entries() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<AuditEntry> entries_;
};

}  // namespace kestovan::kernel
