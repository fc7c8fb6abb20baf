#include "kestovan/memory/session.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "canonical_append.hpp"
#include "common.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/value.hpp"

namespace kestovan::memory {

using detail::pool_error;
using detail::Result;
using detail::sql_error;
using types::DuskwellError;
using types::Message;

namespace {

// Optional text read tolerantly: any other storage class, or invalid UTF-8, is absent.
std::optional<std::string> tolerant_text(const base::SqliteStatement& s, int col) {
  if (s.column_type(col) != base::SqlType::Text) return std::nullopt;
  auto v = s.column_text_view(col);
  if (!base::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::int64_t> tolerant_int(const base::SqliteStatement& s, int col) {
  if (s.column_type(col) != base::SqlType::Integer) return std::nullopt;
  return s.column_int64(col);
}

// Reads one row of a single-session query: column 0 is the caller's key text, which `make`
// turns into the new session (a Result<Session>), then messages .. last tool activity. The
// strict cells are all checked before anything is parsed.
template <class Make>
Result<Session> read_session_row(const base::SqliteStatement& s, Make make) {
  auto key = s.column_text_strict(0);
  if (!key) return std::unexpected(sql_error(key.error()));
  auto blob = s.column_blob_strict(1);
  if (!blob) return std::unexpected(sql_error(blob.error()));
  auto tokens = s.column_int64_strict(2);
  if (!tokens) return std::unexpected(sql_error(tokens.error()));
  Result<Session> made = make(*key);
  if (!made) return made;
  Session& session = *made;
  session.context_window_tokens = static_cast<std::uint64_t>(*tokens);
  session.label = tolerant_text(s, 3);
  auto plane_text = tolerant_text(s, 4);
  auto sticky_text = tolerant_text(s, 5);
  session.last_tool_activity_unix_ms = tolerant_int(s, 6);

  auto messages = decode_messages_tolerant(*blob);
  if (!messages) return std::unexpected(DuskwellError::Serialization(messages.error()));
  if (messages->unreadable > 0) {
    base::logger("memory")->warn(
        "Session holds messages that cannot be read; loading the rest with a marker in their place session_id={} "
        "unreadable={} error={}",
        session.id.to_string(), messages->unreadable, messages->first_error);
  }
  session.messages = std::move(messages->messages);
  auto plane = parse_infer_control_plane_json(std::move(plane_text));
  if (!plane) return std::unexpected(plane.error());
  session.infer_control_plane = std::move(*plane);
  auto sticky = parse_optional_json_column(std::move(sticky_text));
  if (!sticky) return std::unexpected(sticky.error());
  session.sticky_workflow = std::move(*sticky);
  return made;
}

const char* role_name(types::Role r) {
  switch (r) {
    case types::Role::System:
      return "System";
    case types::Role::User:
      return "User";
    case types::Role::Assistant:
      return "Assistant";
  }
  return "User";
}

// Folds messages [cursor, split) into the summary text, capped to its last 4,000 bytes.
std::string fold_summary(const std::optional<std::string>& existing, const std::vector<Message>& messages,
                         std::size_t cursor, std::size_t split) {
  std::vector<std::string> lines;
  if (existing) lines.push_back(*existing);
  for (std::size_t i = cursor; i < split; ++i) {
    std::string text = messages[i].content.text_content();
    if (text.empty()) continue;
    if (text.size() > kSummaryLineLimit) {
      text = std::string(base::utf8::truncate(text, kSummaryLineLimit)) + "...";
    }
    lines.push_back(std::string(role_name(messages[i].role)) + ": " + text);
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return std::string(base::utf8::truncate_start(joined, kSummaryCap));
}

// `written`, when given, receives the stored message list.
Result<void> save_canonical_on(base::SqliteConnection& conn, const CanonicalSession& session,
                               base::Bytes* written = nullptr) {
  base::Bytes blob = encode_messages(session.messages);
  auto st = conn.cached(
      "INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, compacted_summary, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(agent_id) DO UPDATE SET "
      "messages = ?2, compaction_cursor = ?3, compacted_summary = ?4, updated_at = ?5");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  base::SqlResult<void> r = s.bind_text(1, session.agent_id.to_string());
  if (r) r = s.bind_blob(2, blob);
  if (r) r = s.bind_int64(3, static_cast<std::int64_t>(session.compaction_cursor));
  if (r) r = s.bind_optional_text(4, session.compacted_summary);
  if (r) r = s.bind_text(5, session.updated_at);
  if (r) r = s.run();
  if (!r) return std::unexpected(sql_error(r.error()));
  if (written) *written = std::move(blob);
  return {};
}

// The msgpack array header of `n` items, in the writer's own (shortest) form.
void put_canonical_array_header(base::Bytes& out, std::size_t n) {
  if (n <= 15) {
    out.push_back(static_cast<std::uint8_t>(0x90 | n));
    return;
  }
  const bool wide = n > 0xffff;
  out.push_back(wide ? 0xdd : 0xdc);
  for (int shift = wide ? 24 : 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((n >> shift) & 0xff));
}

// The bytes of an array header at the start of `bytes`; 0 when it starts no array.
std::size_t canonical_array_header_size(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  if ((bytes[0] & 0xf0) == 0x90) return 1;
  if (bytes[0] == 0xdc) return bytes.size() >= 3 ? 3 : 0;
  if (bytes[0] == 0xdd) return bytes.size() >= 5 ? 5 : 0;
  return 0;
}

// The canonical message lists this process stored last, by agent, with their lengths. Each
// is exactly what encode_messages wrote for its list, so a stored row holding the same bytes
// can take more messages by appending their encoding, without reading back and writing again
// the whole list (which is what an append costs otherwise). Whether a row matches is decided by
// its bytes alone, so a row written by anyone else simply does not match.
class CanonicalListMemo {
 public:
  struct Known {
    std::shared_ptr<const base::Bytes> list;
    std::size_t length = 0;
  };
  std::optional<Known> find(const std::string& agent) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(agent);
    if (it == lists_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& agent, base::Bytes list, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (auto it = lists_.find(agent); it != lists_.end()) {
      bytes_ -= it->second.list->size();
      lists_.erase(it);
    }
    // Bounded in bytes too: sessions with large tool results would otherwise be held twice.
    if (list.size() > kMaxBytes) return;
    if (lists_.size() >= kCapacity || bytes_ + list.size() > kMaxBytes) {
      lists_.clear();
      bytes_ = 0;
    }
    bytes_ += list.size();
    lists_.emplace(agent, Known{std::make_shared<const base::Bytes>(std::move(list)), length});
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::size_t kMaxBytes = 32u << 20;
  std::mutex mutex_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::string, Known> lists_;
};

CanonicalListMemo& canonical_list_memo() {
  static CanonicalListMemo memo;
  return memo;
}

Result<CanonicalSession> load_canonical_on(base::SqliteConnection& conn, const types::AgentId& agent_id) {
  CanonicalSession session;
  session.agent_id = agent_id;
  std::vector<std::uint8_t> blob;
  {
    auto st = conn.cached(
        "SELECT messages, compaction_cursor, compacted_summary, updated_at FROM "
        "canonical_sessions WHERE agent_id = ?1");
    if (!st) return std::unexpected(sql_error(st.error()));
    auto& s = **st;
    if (auto b = s.bind_text(1, agent_id.to_string()); !b) return std::unexpected(sql_error(b.error()));
    auto row = s.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) {
      session.updated_at = detail::now_text();
      return session;
    }
    auto m = s.column_blob_strict(0);
    if (!m) return std::unexpected(sql_error(m.error()));
    auto cursor = s.column_int64_strict(1);
    if (!cursor) return std::unexpected(sql_error(cursor.error()));
    auto summary = s.column_optional_text(2);
    if (!summary) return std::unexpected(sql_error(summary.error()));
    auto updated = s.column_text_strict(3);
    if (!updated) return std::unexpected(sql_error(updated.error()));
    blob = std::move(*m);
    session.compaction_cursor = static_cast<std::uint64_t>(*cursor);
    session.compacted_summary = std::move(*summary);
    session.updated_at = std::move(*updated);
  }
  if (auto messages = decode_messages(blob)) {
    session.messages = std::move(*messages);
    return session;
  }
  auto legacy = decode_legacy_messages(blob);
  if (!legacy) {
    // A named list with a message that cannot be read keeps the rest.
    if (auto tolerant = decode_messages_tolerant(blob); tolerant && tolerant->unreadable > 0) {
      base::logger("memory")->warn(
          "Canonical session holds messages that cannot be read; loading the rest with a marker in their place "
          "agent_id={} unreadable={} error={}",
          agent_id.to_string(), tolerant->unreadable, tolerant->first_error);
      session.messages = std::move(tolerant->messages);
      return session;
    }
    return std::unexpected(
        DuskwellError::Serialization("canonical_sessions decode failed even with legacy fallback: " + legacy.error()));
  }
  session.messages = std::move(*legacy);
  auto log = base::logger("memory");
  log->warn(
      "Recovered legacy positional canonical_sessions blob; rewriting in named format "
      "agent_id={} message_count={}",
      agent_id.to_string(), session.messages.size());
  if (auto r = save_canonical_on(conn, session); !r) {
    log->warn(
        "Failed to rewrite recovered canonical_sessions row; will retry on next load "
        "agent_id={} error={}",
        agent_id.to_string(), r.error().to_string());
  }
  return session;
}

Result<void> exec_delete(const std::shared_ptr<base::SqlitePool>& pool, const char* sql, const std::string& id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached(sql);
  if (!st) return std::unexpected(sql_error(st.error()));
  base::SqlResult<void> r = (*st)->bind_text(1, id);
  if (r) r = (*st)->run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- records and codecs

Session Session::new_chat(types::SessionId id, types::AgentId agent_id) {
  Session s;
  s.id = id;
  s.agent_id = agent_id;
  return s;
}

void Session::clear_one_time_tool_grants() {
  if (!one_time_tool_grants) return;
  std::lock_guard lock(one_time_tool_grants->mutex);
  one_time_tool_grants->grants.clear();
}

namespace {

Message unreadable_marker(types::Role role) {
  Message m;
  m.role = role;
  m.content = std::string(kUnreadableMessageMarker);
  return m;
}

// Whether one of the message's JSON values nests past the bound: the conversion to the stored
// form would cut it, so the message would not read back as it is.
bool holds_too_deep_json(const Message& m) {
  auto too_deep = [](const nlohmann::json& j) { return base::json_nesting(j) > base::kValueDepthLimit; };
  if (m.host_meta && too_deep(*m.host_meta)) return true;
  const auto* blocks = m.content.blocks();
  if (!blocks) return false;
  for (const auto& b : *blocks) {
    if (const auto* u = b.get_if<types::ContentBlock::ToolUse>()) {
      if (too_deep(u->input) || (u->provider_metadata && too_deep(*u->provider_metadata))) return true;
    } else if (const auto* t = b.get_if<types::ContentBlock::Text>()) {
      if (t->provider_metadata && too_deep(*t->provider_metadata)) return true;
    }
  }
  return false;
}

bool is_msgpack_array(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && ((bytes[0] & 0xf0) == 0x90 || bytes[0] == 0xdc || bytes[0] == 0xdd);
}

// The role of a stored message that cannot be read whole, from its "role" entry.
std::optional<types::Role> stored_role(std::span<const std::uint8_t> element) {
  auto parts = base::msgpack_children(element);
  if (!parts || is_msgpack_array(element)) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts->size(); i += 2) {
    auto key = base::parse_msgpack((*parts)[i], 1);
    if (!key || !key->is_string() || key->text != "role") continue;
    auto value = base::parse_msgpack((*parts)[i + 1], 1);
    types::Role role;
    if (value && base::Codec<types::Role>::read(*value, role)) return role;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

base::Bytes encode_messages(const std::vector<Message>& messages) {
  const base::WriteCtx ctx{base::Format::MsgPack};
  base::Bytes out;
  base::MsgpackWriter list(out);
  list.begin_array(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    const std::size_t start = out.size();
    bool stored = false;
    if (!holds_too_deep_json(m)) {
      base::MsgpackWriter one(out);
      base::emit_value(one, m, ctx);
      stored = one.deepest() <= kStoredMessageDepthLimit;
    }
    if (!stored) {
      base::logger("memory")->warn(
          "Storing a marker in place of a message nested too deeply to read back index={} role={} depth_limit={}", i,
          base::enum_to_string(m.role), base::kValueDepthLimit);
      out.resize(start);
      base::MsgpackWriter marker(out);
      base::emit_value(marker, unreadable_marker(m.role), ctx);
    }
  }
  list.end();
  return out;
}

std::expected<DecodedMessages, std::string> decode_messages_tolerant(std::span<const std::uint8_t> bytes) {
  if (!is_msgpack_array(bytes)) {
    // Not a list: the reader's own message says what it is instead.
    auto r = base::from_msgpack<std::vector<Message>>(bytes);
    if (!r) return std::unexpected(r.error().to_string());
    return DecodedMessages{std::move(*r), 0, {}};
  }
  auto elements = base::msgpack_children(bytes);
  if (!elements) return std::unexpected(elements.error().to_string());
  DecodedMessages out;
  out.messages.reserve(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const auto element = (*elements)[i];
    std::string error;
    if (auto v = base::parse_msgpack(element, kStoredMessageDepthLimit); !v) {
      error = v.error().to_string();
    } else if (auto m = base::from_value<Message>(*v); !m) {
      error = m.error().to_string();
    } else {
      out.messages.push_back(std::move(*m));
      continue;
    }
    if (out.unreadable++ == 0) out.first_error = "message " + std::to_string(i) + ": " + error;
    out.messages.push_back(unreadable_marker(stored_role(element).value_or(types::Role::Assistant)));
  }
  return out;
}

std::expected<std::vector<Message>, std::string> decode_messages(std::span<const std::uint8_t> bytes) {
  auto r = decode_messages_tolerant(bytes);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->unreadable > 0) return std::unexpected(std::move(r->first_error));
  return std::move(r->messages);
}

std::expected<std::vector<Message>, std::string> decode_legacy_messages(std::span<const std::uint8_t> bytes) {
  static constexpr const char* kNoVariant = "data did not match any variant of untagged enum LegacyMessage";
  auto v = base::parse_msgpack(bytes);
  if (!v) return std::unexpected(v.error().to_string());
  if (v->kind != base::ValueKind::Array) {
    return std::unexpected(base::invalid_type(*v, "a sequence").to_string());
  }
  std::vector<Message> out;
  out.reserve(v->items.size());
  for (const auto& item : v->items) {
    const std::size_t n = item.kind == base::ValueKind::Array ? item.items.size() : 0;
    if (n < 2 || n > 4) return std::unexpected(std::string(kNoVariant));
    Message m;
    if (!base::Codec<types::Role>::read(item.items[0], m.role) ||
        !base::Codec<types::MessageContent>::read(item.items[1], m.content)) {
      return std::unexpected(std::string(kNoVariant));
    }
    if (n >= 3) {
      const auto& meta = item.items[n - 1];  // Quad keeps its fourth value, Tri its third
      if (!meta.is_nil()) {
        auto j = base::to_json_value(meta);
        if (!j) return std::unexpected(std::string(kNoVariant));
        m.host_meta = std::move(*j);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string infer_control_plane_to_json(const PersistedInferControlPlane& plane) { return base::to_json(plane); }

Result<std::optional<nlohmann::json>> parse_optional_json_column(std::optional<std::string> text) {
  if (!text) return std::optional<nlohmann::json>{};
  auto trimmed = base::utf8::trim(*text);
  if (trimmed.empty()) return std::optional<nlohmann::json>{};
  auto j = detail::parse_json_text(trimmed);
  if (!j) return std::unexpected(DuskwellError::Serialization(j.error()));
  return std::optional<nlohmann::json>(std::move(*j));
}

Result<std::optional<PersistedInferControlPlane>> parse_infer_control_plane_json(std::optional<std::string> text) {
  if (!text) return std::optional<PersistedInferControlPlane>{};
  auto trimmed = base::utf8::trim(*text);
  if (trimmed.empty()) return std::optional<PersistedInferControlPlane>{};
  auto plane = base::from_json<PersistedInferControlPlane>(trimmed);
  if (!plane) return std::unexpected(DuskwellError::Serialization(plane.error().to_string()));
  return std::optional<PersistedInferControlPlane>(std::move(*plane));
}

// ---------------------------------------------------------------- write side

SessionStore::EncodedRow SessionStore::encode_row(const Session& session) {
  EncodedRow row;
  row.id = session.id.to_string();
  row.agent_id = session.agent_id.to_string();
  row.messages = encode_messages(session.messages);
  row.context_window_tokens = session.context_window_tokens;
  row.label = session.label;
  if (session.infer_control_plane)
    row.infer_control_plane_json = infer_control_plane_to_json(*session.infer_control_plane);
  if (session.sticky_workflow) row.sticky_workflow_json = base::compact_json(*session.sticky_workflow);
  row.last_tool_activity_unix_ms = session.last_tool_activity_unix_ms;
  row.now = detail::now_text();
  return row;
}

Result<void> SessionStore::save_session(const Session& session) { return save_encoded(encode_row(session)); }

Result<void> SessionStore::save_encoded(const EncodedRow& row) {
  auto conn = pool_->acquire_to_write();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached(
      "INSERT INTO sessions (id, agent_id, messages, context_window_tokens, label, "
      "infer_control_plane_json, sticky_workflow_json, last_tool_activity_unix_ms, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
      "messages = ?3, context_window_tokens = ?4, label = ?5, infer_control_plane_json = ?6, "
      "sticky_workflow_json = ?7, last_tool_activity_unix_ms = ?8, updated_at = ?10");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  base::SqlResult<void> r = s.bind_text(1, row.id);
  if (r) r = s.bind_text(2, row.agent_id);
  if (r) r = s.bind_blob(3, row.messages);
  if (r) r = s.bind_int64(4, static_cast<std::int64_t>(row.context_window_tokens));
  if (r) r = s.bind_optional_text(5, row.label);
  if (r) r = s.bind_optional_text(6, row.infer_control_plane_json);
  if (r) r = s.bind_optional_text(7, row.sticky_workflow_json);
  if (r) r = row.last_tool_activity_unix_ms ? s.bind_int64(8, *row.last_tool_activity_unix_ms) : s.bind_null(8);
  if (r) r = s.bind_text(9, row.now);
  if (r) r = s.bind_text(10, row.now);
  if (r) r = s.run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

Result<Session> SessionStore::create_session(const types::AgentId& agent_id) {
  return create_session_with_label(agent_id, std::nullopt);
}

Result<Session> SessionStore::create_session_with_label(const types::AgentId& agent_id,
                                                        const std::optional<std::string>& label) {
  Session s = Session::new_chat(types::SessionId::generate(), agent_id);
  s.label = label;
  if (auto r = save_session(s); !r) return std::unexpected(r.error());
  return s;
}

Result<void> SessionStore::set_session_label(const types::SessionId& id, const std::optional<std::string>& label) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  const std::string now = detail::now_text();
  auto st = (*conn)->cached("UPDATE sessions SET label = ?1, updated_at = ?2 WHERE id = ?3");
  if (!st) return std::unexpected(sql_error(st.error()));
  base::SqlResult<void> r = (*st)->bind_optional_text(1, label);
  if (r) r = (*st)->bind_text(2, now);
  if (r) r = (*st)->bind_text(3, id.to_string());
  if (r) r = (*st)->run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

namespace {

// One row of a session listing: id, (agent id,) messages, created_at, label, in that column
// order; the message count comes from the stored blob (0 when it does not decode).
Result<nlohmann::json> session_listing_row(const base::SqliteStatement& s, bool with_agent) {
  int col = 0;
  auto id = s.column_text_strict(col++);
  std::optional<base::SqlResult<std::string>> agent;
  if (with_agent) agent = s.column_text_strict(col++);
  auto blob = s.column_blob_strict(col++);
  auto created = s.column_text_strict(col++);
  auto label = s.column_optional_text(col);
  if (!id) return std::unexpected(sql_error(id.error()));
  if (agent && !*agent) return std::unexpected(sql_error(agent->error()));
  if (!blob) return std::unexpected(sql_error(blob.error()));
  if (!created) return std::unexpected(sql_error(created.error()));
  if (!label) return std::unexpected(sql_error(label.error()));
  auto messages = decode_messages_tolerant(*blob);
  nlohmann::json obj = nlohmann::json::object();
  obj["session_id"] = std::move(*id);
  if (agent) obj["agent_id"] = std::move(**agent);
  obj["message_count"] = messages ? messages->messages.size() : 0;
  obj["created_at"] = std::move(*created);
  obj["label"] = *label ? nlohmann::json(**label) : nlohmann::json(nullptr);
  return obj;
}

// Every row of a bound listing query, in query order.
Result<std::vector<nlohmann::json>> session_listing(base::SqliteStatement& s, bool with_agent) {
  std::vector<nlohmann::json> out;
  for (;;) {
    auto row = s.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto obj = session_listing_row(s, with_agent);
    if (!obj) return std::unexpected(obj.error());
    out.push_back(std::move(*obj));
  }
  return out;
}

}  // namespace

Result<std::vector<nlohmann::json>> SessionStore::list_sessions() {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached("SELECT id, agent_id, messages, created_at, label FROM sessions ORDER BY created_at DESC");
  if (!st) return std::unexpected(sql_error(st.error()));
  return session_listing(**st, true);
}

Result<void> SessionStore::save_canonical(const CanonicalSession& session) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  return save_canonical_on(**conn, session);
}

// ---------------------------------------------------------------- read side

Result<std::optional<Session>> SessionStore::get_session(const types::SessionId& id) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached(
      "SELECT agent_id, messages, context_window_tokens, label, infer_control_plane_json, "
      "sticky_workflow_json, last_tool_activity_unix_ms FROM sessions WHERE id = ?1");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  if (auto b = s.bind_text(1, id.to_string()); !b) return std::unexpected(sql_error(b.error()));
  auto row = s.step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return std::optional<Session>{};
  auto session = read_session_row(s, [&](const std::string& agent_text) -> Result<Session> {
    auto agent = types::AgentId::from_str(agent_text);
    if (!agent) return std::unexpected(DuskwellError::Memory(agent.error()));
    return Session::new_chat(id, *agent);
  });
  if (!session) return std::unexpected(session.error());
  return std::optional<Session>(std::move(*session));
}

Result<std::optional<Session>> SessionStore::find_session_by_label(const types::AgentId& agent_id,
                                                                   const std::string& label) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached(
      "SELECT id, messages, context_window_tokens, label, infer_control_plane_json, "
      "sticky_workflow_json, last_tool_activity_unix_ms FROM sessions WHERE agent_id = ?1 AND "
      "label = ?2 LIMIT 1");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  base::SqlResult<void> b = s.bind_text(1, agent_id.to_string());
  if (b) b = s.bind_text(2, label);
  if (!b) return std::unexpected(sql_error(b.error()));
  auto row = s.step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return std::optional<Session>{};
  auto session = read_session_row(s, [&](const std::string& id_text) -> Result<Session> {
    auto id = types::SessionId::from_str(id_text);
    if (!id) return std::unexpected(DuskwellError::Memory(id.error()));
    return Session::new_chat(*id, agent_id);
  });
  if (!session) return std::unexpected(session.error());
  return std::optional<Session>(std::move(*session));
}

Result<std::vector<nlohmann::json>> SessionStore::list_agent_sessions(const types::AgentId& agent_id) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached(
      "SELECT id, messages, created_at, label FROM sessions WHERE agent_id = ?1 ORDER BY "
      "created_at DESC");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  if (auto b = s.bind_text(1, agent_id.to_string()); !b) return std::unexpected(sql_error(b.error()));
  return session_listing(s, false);
}

Result<void> SessionStore::delete_session(const types::SessionId& id) {
  return exec_delete(pool_, "DELETE FROM sessions WHERE id = ?1", id.to_string());
}

Result<void> SessionStore::delete_agent_sessions(const types::AgentId& agent_id) {
  return exec_delete(pool_, "DELETE FROM sessions WHERE agent_id = ?1", agent_id.to_string());
}

Result<std::vector<PersistedInferControlPlane>> SessionStore::collect_infer_control_planes_for_agent(
    const types::AgentId& agent_id) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached(
      "SELECT infer_control_plane_json FROM sessions WHERE agent_id = ?1 AND "
      "infer_control_plane_json IS NOT NULL AND TRIM(infer_control_plane_json) != ''");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  if (auto b = s.bind_text(1, agent_id.to_string()); !b) return std::unexpected(sql_error(b.error()));
  std::vector<PersistedInferControlPlane> out;
  std::set<std::string> seen;
  for (;;) {
    auto row = s.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto text = s.column_text_strict(0);
    if (!text) return std::unexpected(sql_error(text.error()));
    auto plane = parse_infer_control_plane_json(std::move(*text));
    if (!plane) return std::unexpected(plane.error());
    if (!*plane) continue;
    std::string url = (*plane)->infer_base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    std::string key = url + "|" + (*plane)->infer_session_id.to_string();
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(**plane));
  }
  return out;
}

// ---------------------------------------------------------------- canonical sessions

Result<CanonicalSession> SessionStore::load_canonical(const types::AgentId& agent_id) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  return load_canonical_on(**conn, agent_id);
}

namespace {

// Appends when the stored list is one this process wrote and the result needs no compaction:
// the new list is the stored one with the messages' encoding after it, the cursor and summary
// stay. The update matches the row only while it still holds exactly those bytes, so the row
// is neither read back nor copied out. False (nothing written) when the row is not such a list.
Result<bool> append_to_known_canonical_list(base::SqliteConnection& conn, const std::string& agent,
                                            const std::vector<Message>& messages, std::size_t threshold) {
  CanonicalListMemo& memo = canonical_list_memo();
  const std::optional<CanonicalListMemo::Known> known = memo.find(agent);
  if (!known) return false;
  const base::Bytes& stored = *known->list;
  const std::size_t stored_header = canonical_array_header_size(stored);
  if (stored_header == 0 || known->length + messages.size() > threshold) return false;
  const base::Bytes added = encode_messages(messages);
  const std::size_t added_header = canonical_array_header_size(added);
  if (added_header == 0) return false;
  base::Bytes list;
  list.reserve(stored.size() + added.size());
  put_canonical_array_header(list, known->length + messages.size());
  list.insert(list.end(), stored.begin() + static_cast<std::ptrdiff_t>(stored_header), stored.end());
  list.insert(list.end(), added.begin() + static_cast<std::ptrdiff_t>(added_header), added.end());
  auto st = conn.cached(
      "UPDATE canonical_sessions SET messages = ?2, updated_at = ?3 WHERE agent_id = ?1 AND messages = ?4");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  base::SqlResult<void> r = s.bind_text(1, agent);
  if (r) r = s.bind_blob(2, list);
  if (r) r = s.bind_text(3, detail::now_text());
  if (r) r = s.bind_blob(4, stored);
  if (r) r = s.run();
  if (!r) return std::unexpected(sql_error(r.error()));
  if (conn.changes() == 0) return false;
  memo.keep(agent, std::move(list), known->length + messages.size());
  return true;
}

// Load, change and save under one write lock: two appends for one agent would otherwise both
// start from the same row and the later save would drop the earlier one's messages. `out`,
// when given, receives the session as stored; without it a list this process wrote is
// appended to as it stands, by an update that finds no row once another append has changed it.
Result<void> append_canonical_on(base::SqlitePool& pool, const types::AgentId& agent_id,
                                 const std::vector<Message>& messages, std::optional<std::size_t> compaction_threshold,
                                 CanonicalSession* out) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  const std::string agent = agent_id.to_string();
  const std::size_t threshold = compaction_threshold.value_or(kCanonicalCompactionThreshold);
  if (!out) {
    // One statement that lands only on the row it expects: it needs no transaction of its own.
    auto appended = append_to_known_canonical_list(**conn, agent, messages, threshold);
    if (!appended) return std::unexpected(appended.error());
    if (*appended) return {};
  }
  auto tx = base::SqliteTransaction::begin_immediate(**conn);
  if (!tx) return std::unexpected(sql_error(tx.error()));
  auto loaded = load_canonical_on(**conn, agent_id);
  if (!loaded) return std::unexpected(loaded.error());
  CanonicalSession session = std::move(*loaded);
  session.messages.insert(session.messages.end(), messages.begin(), messages.end());
  const std::size_t n = session.messages.size();
  if (n > threshold) {
    const std::size_t split = n < kCanonicalKeepMessages ? 0 : n - kCanonicalKeepMessages;
    if (session.compaction_cursor < split) {
      session.compacted_summary = fold_summary(session.compacted_summary, session.messages,
                                               static_cast<std::size_t>(session.compaction_cursor), split);
      session.messages.erase(session.messages.begin(), session.messages.begin() + static_cast<std::ptrdiff_t>(split));
      session.compaction_cursor = 0;
    }
  }
  session.updated_at = detail::now_text();
  base::Bytes written;
  if (auto r = save_canonical_on(**conn, session, &written); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(sql_error(r.error()));
  canonical_list_memo().keep(agent, std::move(written), session.messages.size());
  if (out) *out = std::move(session);
  return {};
}

}  // namespace

namespace detail {

Result<void> append_canonical_messages(base::SqlitePool& pool, const types::AgentId& agent_id,
                                       const std::vector<Message>& messages,
                                       std::optional<std::size_t> compaction_threshold) {
  return append_canonical_on(pool, agent_id, messages, compaction_threshold, nullptr);
}

}  // namespace detail

Result<CanonicalSession> SessionStore::append_canonical(const types::AgentId& agent_id,
                                                        const std::vector<Message>& messages,
                                                        std::optional<std::size_t> compaction_threshold) {
  CanonicalSession session;
  if (auto r = append_canonical_on(*pool_, agent_id, messages, compaction_threshold, &session); !r)
    return std::unexpected(r.error());
  return session;
}

Result<std::pair<std::optional<std::string>, std::vector<Message>>> SessionStore::canonical_context(
    const types::AgentId& agent_id, std::optional<std::size_t> window) {
  auto session = load_canonical(agent_id);
  if (!session) return std::unexpected(session.error());
  const std::size_t w = window.value_or(kCanonicalContextWindow);
  const std::size_t n = session->messages.size();
  const std::size_t take = std::min(w, n);
  std::vector<Message> recent(session->messages.end() - static_cast<std::ptrdiff_t>(take), session->messages.end());
  return std::pair{session->compacted_summary, std::move(recent)};
}

Result<std::optional<std::string>> SessionStore::canonical_summary(const types::AgentId& agent_id) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached("SELECT compacted_summary FROM canonical_sessions WHERE agent_id = ?1");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  if (auto b = s.bind_text(1, agent_id.to_string()); !b) return std::unexpected(sql_error(b.error()));
  auto row = s.step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return std::optional<std::string>{};
  auto summary = s.column_optional_text(0);
  if (!summary) return std::unexpected(sql_error(summary.error()));
  return std::move(*summary);
}

Result<void> SessionStore::store_llm_summary(const types::AgentId& agent_id, std::string summary,
                                             std::vector<Message> kept) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto tx = base::SqliteTransaction::begin_immediate(**conn);
  if (!tx) return std::unexpected(sql_error(tx.error()));
  auto loaded = load_canonical_on(**conn, agent_id);
  if (!loaded) return std::unexpected(loaded.error());
  CanonicalSession session = std::move(*loaded);
  session.compacted_summary = std::move(summary);
  session.messages = std::move(kept);
  session.compaction_cursor = 0;
  session.updated_at = detail::now_text();
  if (auto r = save_canonical_on(**conn, session); !r) return r;
  if (auto r = tx->commit(); !r) return std::unexpected(sql_error(r.error()));
  return {};
}

Result<void> SessionStore::delete_canonical_session(const types::AgentId& agent_id) {
  return exec_delete(pool_, "DELETE FROM canonical_sessions WHERE agent_id = ?1", agent_id.to_string());
}

}  // namespace kestovan::memory

KESTOVAN_INSTANTIATE_RECORD(kestovan::memory::PersistedInferControlPlane);
