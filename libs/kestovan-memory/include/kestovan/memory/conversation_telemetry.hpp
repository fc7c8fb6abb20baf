#pragma once
// The conversation telemetry database: a SQLite file of its own where every agent turn
// leaves one run row (`conversation_runs`) and its events (`conversation_events`). Writes
// are best effort: after a run has begun, nothing here fails towards the caller.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/uuid.hpp"

namespace kestovan::memory {

struct ConversationTelemetryError {
  enum class Kind { Sqlite, Io };
  Kind kind = Kind::Sqlite;
  std::string message;
};

class ConversationTelemetryWriter {
 public:
  static std::expected<std::shared_ptr<ConversationTelemetryWriter>, ConversationTelemetryError> open(
      const std::filesystem::path& path, std::uint64_t max_event_payload_bytes);

  std::uint64_t max_event_payload_bytes() const { return max_event_payload_bytes_; }

 private:
  friend class ConversationTelemetryTurn;
  ConversationTelemetryWriter(std::unique_ptr<base::SqliteConnection> conn, std::uint64_t limit)
      : conn_(std::move(conn)), max_event_payload_bytes_(limit) {}

  std::mutex mutex_;  // serialises every statement on the one connection
  std::unique_ptr<base::SqliteConnection> conn_;
  std::uint64_t max_event_payload_bytes_;
};

class ConversationTelemetryTurn {
 public:
  static std::expected<std::shared_ptr<ConversationTelemetryTurn>, ConversationTelemetryError> begin(
      std::shared_ptr<ConversationTelemetryWriter> writer, const std::string& agent_id, const std::string& session_id,
      const std::string& agent_name, const std::string& user_message, const std::optional<std::string>& channel_hint,
      bool redact_message_bodies);

  void event(const std::string& kind, nlohmann::json payload);
  void finish_ok(nlohmann::json outcome);
  void finish_err(const std::string& error_text);

  const base::Uuid& run_id() const { return run_id_; }
  bool redact_message_bodies() const { return redact_; }

  ConversationTelemetryTurn(std::shared_ptr<ConversationTelemetryWriter> writer, base::Uuid run_id, bool redact)
      : writer_(std::move(writer)), run_id_(run_id), redact_(redact) {}

 private:
  // Closes the run with `status` and either the outcome JSON or the error text; `step` names
  // the caller in the warning logged when the write fails.
  void finish(const char* status, const std::optional<std::string>& outcome_json,
              const std::optional<std::string>& error_text, const char* step);

  std::shared_ptr<ConversationTelemetryWriter> writer_;
  base::Uuid run_id_;
  std::atomic<std::uint64_t> seq_{0};
  bool redact_;
};

// Compact JSON (or the depth marker past 48 levels), cut to `limit` bytes when longer.
std::string json_value_to_sqlite_text(const nlohmann::json& value, std::optional<std::uint64_t> limit);

// UTC now with exactly three fraction digits and "Z".
std::string telemetry_now_text();

}  // namespace kestovan::memory
