#pragma once
// The live conversation-telemetry settings and the writer opened from them. Boot opens the
// writer when the section is enabled; every configuration reload opens a fresh one (or
// drops it when the section is now disabled). Turns copy the writer out under the lock.

#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::memory {
class ConversationTelemetryWriter;
}

namespace kestovan::kernel {

class ConversationTelemetryRuntime {
 public:
  // Opens the writer when `settings.enabled`; a failure leaves no writer (logged).
  ConversationTelemetryRuntime(const types::ConversationTelemetryConfig& settings,
                               const std::filesystem::path& data_dir);

  // Replaces the settings and opens a fresh writer (or none), as a reload does.
  void refresh(const types::KernelConfig& config);

  types::ConversationTelemetryConfig settings() const;
  std::shared_ptr<memory::ConversationTelemetryWriter> writer() const;

 private:
  mutable std::shared_mutex mutex_;
  types::ConversationTelemetryConfig settings_;
  std::shared_ptr<memory::ConversationTelemetryWriter> writer_;
};

// The database the section names, else data_dir/"conversation_telemetry.sqlite3".
std::filesystem::path conversation_telemetry_db_path(const types::ConversationTelemetryConfig& settings,
                                                     const std::filesystem::path& data_dir);

}  // namespace kestovan::kernel
