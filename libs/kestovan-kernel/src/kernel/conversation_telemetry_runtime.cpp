#include "kestovan/kernel/conversation_telemetry_runtime.hpp"

#include <mutex>

#include "kernel_log.hpp"
#include "kestovan/memory/conversation_telemetry.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

fs::path conversation_telemetry_db_path(const types::ConversationTelemetryConfig& settings, const fs::path& data_dir) {
  return settings.database_path ? *settings.database_path : data_dir / "conversation_telemetry.sqlite3";
}

ConversationTelemetryRuntime::ConversationTelemetryRuntime(const types::ConversationTelemetryConfig& settings,
                                                           const fs::path& data_dir)
    : settings_(settings) {
  if (!settings.enabled) return;
  const fs::path db = conversation_telemetry_db_path(settings, data_dir);
  auto opened = memory::ConversationTelemetryWriter::open(db, settings.max_event_payload_bytes);
  if (opened) {
    writer_ = std::move(*opened);
    kernel_log()->info("conversation_telemetry: enabled (local SQLite) db={}", db.string());
  } else {
    kernel_log()->warn(
        "conversation_telemetry: failed to open database — feature disabled for this boot error={} db={}",
        opened.error().message, db.string());
  }
}

void ConversationTelemetryRuntime::refresh(const types::KernelConfig& config) {
  std::shared_ptr<memory::ConversationTelemetryWriter> previous;
  std::unique_lock lock(mutex_);
  settings_ = config.conversation_telemetry;
  previous = std::move(writer_);
  if (settings_.enabled) {
    const fs::path db = conversation_telemetry_db_path(settings_, config.data_dir);
    auto opened = memory::ConversationTelemetryWriter::open(db, settings_.max_event_payload_bytes);
    if (opened) {
      writer_ = std::move(*opened);
      kernel_log()->info("conversation_telemetry: refreshed writer (local SQLite) db={}", db.string());
    } else {
      kernel_log()->warn("conversation_telemetry: refresh open failed — disabling until next reload error={} db={}",
                         opened.error().message, db.string());
    }
  } else {
    kernel_log()->info("conversation_telemetry: disabled via config reload");
  }
  lock.unlock();
  previous.reset();  // closes once its last user lets go
}

types::ConversationTelemetryConfig ConversationTelemetryRuntime::settings() const {
  std::shared_lock lock(mutex_);
  return settings_;
}

std::shared_ptr<memory::ConversationTelemetryWriter> ConversationTelemetryRuntime::writer() const {
  std::shared_lock lock(mutex_);
  return writer_;
}

}  // namespace kestovan::kernel
