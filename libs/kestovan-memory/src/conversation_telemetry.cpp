#include "kestovan/memory/conversation_telemetry.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/memory/json_value_depth.hpp"

namespace kestovan::memory {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversation_runs (
    run_id TEXT PRIMARY KEY,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    agent_id TEXT NOT NULL,
    session_id TEXT,
    agent_name TEXT,
    channel_hint TEXT,
    user_message_excerpt TEXT,
    status TEXT NOT NULL,
    outcome_json TEXT,
    error_text TEXT
);
CREATE INDEX IF NOT EXISTS idx_conv_runs_started ON conversation_runs(started_at);
CREATE INDEX IF NOT EXISTS idx_conv_runs_agent ON conversation_runs(agent_id, started_at);
CREATE TABLE IF NOT EXISTS conversation_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL REFERENCES conversation_runs(run_id),
    seq INTEGER NOT NULL,
    ts TEXT NOT NULL,
    kind TEXT NOT NULL,
    payload_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_conv_events_run_seq ON conversation_events(run_id, seq);
)sql";

ConversationTelemetryError sqlite_error(const base::SqliteError& e) {
  return {ConversationTelemetryError::Kind::Sqlite, e.message};
}

}  // namespace

std::string telemetry_now_text() {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto ms = (now - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", secs, ms);
}

std::string json_value_to_sqlite_text(const nlohmann::json& value, std::optional<std::uint64_t> limit) {
  if (base::json_too_deep(value, json_value_depth::kMaxJsonDepth, json_value_depth::kMaxJsonNodes)) {
    return R"({"truncation":"json_depth_exceeded","max_depth_allowed":48})";
  }
  std::string text = base::compact_json(value);
  if (limit && text.size() > *limit) {
    const std::size_t keep = *limit < 64 ? 0 : static_cast<std::size_t>(*limit - 64);
    text = std::string(base::utf8::truncate(text, keep)) + "\xE2\x80\xA6<truncated>";
  }
  return text;
}

std::expected<std::shared_ptr<ConversationTelemetryWriter>, ConversationTelemetryError>
ConversationTelemetryWriter::open(const std::filesystem::path& path, std::uint64_t max_event_payload_bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ConversationTelemetryError{ConversationTelemetryError::Kind::Io, ec.message()});
  }
  auto conn = base::SqliteConnection::open(path.native());
  if (!conn) return std::unexpected(sqlite_error(conn.error()));
  for (const char* sql :
       {"PRAGMA busy_timeout=5000;", "PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys=ON;", kSchema}) {
    if (auto r = (*conn)->exec(sql); !r) return std::unexpected(sqlite_error(r.error()));
  }
  return std::shared_ptr<ConversationTelemetryWriter>(
      new ConversationTelemetryWriter(std::move(*conn), std::max<std::uint64_t>(max_event_payload_bytes, 1024)));
}

std::expected<std::shared_ptr<ConversationTelemetryTurn>, ConversationTelemetryError> ConversationTelemetryTurn::begin(
    std::shared_ptr<ConversationTelemetryWriter> writer, const std::string& agent_id, const std::string& session_id,
    const std::string& agent_name, const std::string& user_message, const std::optional<std::string>& channel_hint,
    bool redact_message_bodies) {
  const base::Uuid run_id = base::Uuid::v4();
  const std::string started = telemetry_now_text();
  std::string excerpt;
  if (redact_message_bodies) {
    excerpt = fmt::format("redacted:chars={}", base::utf8::char_count(user_message));
  } else {
    excerpt = std::string(base::utf8::take_chars(user_message, 4096));
    if (base::utf8::char_count(user_message) > 4096) excerpt += "\xE2\x80\xA6";
  }
  {
    std::lock_guard lock(writer->mutex_);
    auto st = writer->conn_->cached(
        "INSERT INTO conversation_runs (run_id, started_at, agent_id, session_id, agent_name, "
        "channel_hint, user_message_excerpt, status, outcome_json, error_text) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'running', NULL, NULL)");
    if (!st) return std::unexpected(sqlite_error(st.error()));
    auto& s = **st;
    base::SqlResult<void> r = s.bind_text(1, run_id.to_string());
    if (r) r = s.bind_text(2, started);
    if (r) r = s.bind_text(3, agent_id);
    if (r) r = s.bind_text(4, session_id);
    if (r) r = s.bind_text(5, agent_name);
    if (r) r = s.bind_optional_text(6, channel_hint);
    if (r) r = s.bind_text(7, excerpt);
    if (r) r = s.run();
    if (!r) return std::unexpected(sqlite_error(r.error()));
  }
  return std::make_shared<ConversationTelemetryTurn>(std::move(writer), run_id, redact_message_bodies);
}

void ConversationTelemetryTurn::event(const std::string& kind, nlohmann::json payload) {
  const std::uint64_t seq = seq_.fetch_add(1);
  const std::string ts = telemetry_now_text();
  const std::string text = json_value_to_sqlite_text(payload, writer_->max_event_payload_bytes_);
  base::SqlResult<void> r;
  {
    std::lock_guard lock(writer_->mutex_);
    auto st = writer_->conn_->cached(
        "INSERT INTO conversation_events (run_id, seq, ts, kind, payload_json) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) {
      r = std::unexpected(st.error());
    } else {
      auto& s = **st;
      r = s.bind_text(1, run_id_.to_string());
      if (r) r = s.bind_int64(2, static_cast<std::int64_t>(seq));
      if (r) r = s.bind_text(3, ts);
      if (r) r = s.bind_text(4, kind);
      if (r) r = s.bind_text(5, text);
      if (r) r = s.run();
    }
  }
  if (!r) base::logger("memory")->warn("conversation_telemetry: insert_event failed error={}", r.error().message);
}

void ConversationTelemetryTurn::finish_ok(nlohmann::json outcome) {
  finish("ok", json_value_to_sqlite_text(outcome, std::nullopt), std::nullopt, "finish_ok");
}

void ConversationTelemetryTurn::finish_err(const std::string& error_text) {
  finish("error", std::nullopt, error_text, "finish_err");
}

void ConversationTelemetryTurn::finish(const char* status, const std::optional<std::string>& outcome_json,
                                       const std::optional<std::string>& error_text, const char* step) {
  const std::string finished = telemetry_now_text();
  base::SqlResult<void> r;
  {
    std::lock_guard lock(writer_->mutex_);
    auto st = writer_->conn_->cached(
        "UPDATE conversation_runs SET finished_at = ?1, status = ?2, outcome_json = ?3, "
        "error_text = ?4 WHERE run_id = ?5");
    if (!st) {
      r = std::unexpected(st.error());
    } else {
      r = (*st)->bind_text(1, finished);
      if (r) r = (*st)->bind_text(2, status);
      if (r) r = (*st)->bind_optional_text(3, outcome_json);
      if (r) r = (*st)->bind_optional_text(4, error_text);
      if (r) r = (*st)->bind_text(5, run_id_.to_string());
      if (r) r = (*st)->run();
    }
  }
  // Logged after the lock is released.
  if (!r) base::logger("memory")->warn("conversation_telemetry: {} failed error={}", step, r.error().message);
}

}  // namespace kestovan::memory
