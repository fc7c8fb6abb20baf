#pragma once
// SessionStore: conversation sessions (`sessions`) and each agent's canonical cross-channel
// session (`canonical_sessions`). Message lists are stored as MessagePack in the named form.
// A cheap handle on the shared pool; every operation is blocking and takes one connection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/error.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::memory {

// A one-time permission for one tool, recorded and consumed by the tool dispatcher; the
// session only carries the list.
struct OneTimeToolGrant {
  std::string tool_name;
  std::string tool_use_id;
  base::Timestamp granted_at;
  bool keep_for_turn = false;
  bool consumed = false;
};

// A lock-guarded list shared by every copy of a session.
struct OneTimeToolGrants {
  std::mutex mutex;
  std::vector<OneTimeToolGrant> grants;
};

// The binding of a chat session to a session of the inference service.
struct PersistedInferControlPlane {
  base::Uuid infer_session_id;
  std::uint64_t bundle_version = 0;
  std::string bundle_content_hash;
  std::optional<std::string> snapshot_content_hash;
  std::string static_fingerprint;
  std::string infer_base_url;
  std::optional<std::string> baseline_infer_request_json;

  static constexpr std::string_view record_name = "PersistedInferControlPlane";
  static constexpr auto fields = base::record_fields(
      base::field("infer_session_id", &PersistedInferControlPlane::infer_session_id).required(),
      base::field("bundle_version", &PersistedInferControlPlane::bundle_version).required(),
      base::field("bundle_content_hash", &PersistedInferControlPlane::bundle_content_hash).required(),
      base::field("snapshot_content_hash", &PersistedInferControlPlane::snapshot_content_hash),
      base::field("static_fingerprint", &PersistedInferControlPlane::static_fingerprint).required(),
      base::field("infer_base_url", &PersistedInferControlPlane::infer_base_url).required(),
      base::field("baseline_infer_request_json", &PersistedInferControlPlane::baseline_infer_request_json));

  friend bool operator==(const PersistedInferControlPlane&, const PersistedInferControlPlane&) = default;
};

struct Session {
  types::SessionId id;
  types::AgentId agent_id;
  std::vector<types::Message> messages;
  std::uint64_t context_window_tokens = 0;
  std::optional<std::string> label;
  std::optional<PersistedInferControlPlane> infer_control_plane;
  std::optional<std::vector<std::string>> infer_allowed_tools;  // memory only
  std::optional<nlohmann::json> sticky_workflow;
  std::optional<std::int64_t> last_tool_activity_unix_ms;
  std::shared_ptr<OneTimeToolGrants> one_time_tool_grants = std::make_shared<OneTimeToolGrants>();

  static Session new_chat(types::SessionId id, types::AgentId agent_id);
  void clear_one_time_tool_grants();
};

struct CanonicalSession {
  types::AgentId agent_id;
  std::vector<types::Message> messages;
  std::uint64_t compaction_cursor = 0;
  std::optional<std::string> compacted_summary;
  std::string updated_at;
};

inline constexpr std::size_t kCanonicalCompactionThreshold = 100;
inline constexpr std::size_t kCanonicalKeepMessages = 50;
inline constexpr std::size_t kCanonicalContextWindow = 50;
inline constexpr std::size_t kSummaryLineLimit = 200;
inline constexpr std::size_t kSummaryCap = 4000;

class SessionStore {
 public:
  explicit SessionStore(std::shared_ptr<base::SqlitePool> pool) : pool_(std::move(pool)) {}

  // Write side.
  std::expected<void, types::DuskwellError> save_session(const Session& session);
  // A session's stored columns, made before the write so that a transaction opened for it is
  // held only for the write itself (and so that a save handed to another thread need not
  // carry a copy of the whole session).
  struct EncodedRow {
    std::string id;
    std::string agent_id;
    std::vector<std::uint8_t> messages;
    std::uint64_t context_window_tokens = 0;
    std::optional<std::string> label;
    std::optional<std::string> infer_control_plane_json;
    std::optional<std::string> sticky_workflow_json;
    std::optional<std::int64_t> last_tool_activity_unix_ms;
    std::string now;
  };
  static EncodedRow encode_row(const Session& session);
  std::expected<void, types::DuskwellError> save_encoded(const EncodedRow& row);
  std::expected<Session, types::DuskwellError> create_session(const types::AgentId& agent_id);
  std::expected<Session, types::DuskwellError> create_session_with_label(const types::AgentId& agent_id,
                                                                         const std::optional<std::string>& label);
  std::expected<void, types::DuskwellError> set_session_label(const types::SessionId& id,
                                                              const std::optional<std::string>& label);
  std::expected<std::vector<nlohmann::json>, types::DuskwellError> list_sessions();

  // Read side.
  std::expected<std::optional<Session>, types::DuskwellError> get_session(const types::SessionId& id);
  std::expected<std::optional<Session>, types::DuskwellError> find_session_by_label(const types::AgentId& agent_id,
                                                                                    const std::string& label);
  std::expected<std::vector<nlohmann::json>, types::DuskwellError> list_agent_sessions(const types::AgentId& agent_id);
  std::expected<void, types::DuskwellError> delete_session(const types::SessionId& id);
  std::expected<void, types::DuskwellError> delete_agent_sessions(const types::AgentId& agent_id);
  std::expected<std::vector<PersistedInferControlPlane>, types::DuskwellError> collect_infer_control_planes_for_agent(
      const types::AgentId& agent_id);

  // Canonical sessions.
  std::expected<void, types::DuskwellError> save_canonical(const CanonicalSession& session);
  std::expected<CanonicalSession, types::DuskwellError> load_canonical(const types::AgentId& agent_id);
  // Appends and compacts in one write transaction, so concurrent appends for one agent all
  // land.
  std::expected<CanonicalSession, types::DuskwellError> append_canonical(
      const types::AgentId& agent_id, const std::vector<types::Message>& messages,
      std::optional<std::size_t> compaction_threshold = std::nullopt);
  std::expected<std::pair<std::optional<std::string>, std::vector<types::Message>>, types::DuskwellError>
  canonical_context(const types::AgentId& agent_id, std::optional<std::size_t> window = std::nullopt);
  // Only the compacted summary of the agent's canonical session (none when there is no row or
  // no summary): the messages are neither read nor decoded.
  std::expected<std::optional<std::string>, types::DuskwellError> canonical_summary(const types::AgentId& agent_id);
  std::expected<void, types::DuskwellError> store_llm_summary(const types::AgentId& agent_id, std::string summary,
                                                              std::vector<types::Message> kept);
  std::expected<void, types::DuskwellError> delete_canonical_session(const types::AgentId& agent_id);

  // Readable copy of a session: `dir`/<session id>.jsonl, one line per message.
  std::expected<void, std::string> write_jsonl_mirror(const Session& session, const std::filesystem::path& dir);

  const std::shared_ptr<base::SqlitePool>& pool() const { return pool_; }

 private:
  std::shared_ptr<base::SqlitePool> pool_;
};

// Column parsers: absent or blank text gives none; otherwise one JSON value, or the
// serialization error with the parser's message.
std::expected<std::optional<nlohmann::json>, types::DuskwellError> parse_optional_json_column(
    std::optional<std::string> text);
std::expected<std::optional<PersistedInferControlPlane>, types::DuskwellError> parse_infer_control_plane_json(
    std::optional<std::string> text);

// The control plane's JSON text, members in their fixed order.
std::string infer_control_plane_to_json(const PersistedInferControlPlane& plane);

// How deeply a stored message may nest: the JSON values it holds (tool input, metadata) get
// the bound of every value, and the message's own levels (its map, the content list, a block)
// stand above them.
inline constexpr std::size_t kStoredMessageDepthLimit = base::kValueDepthLimit + 3;
// The text that stands in for a stored message that cannot be read back.
inline constexpr std::string_view kUnreadableMessageMarker = "[unreadable message omitted]";

// MessagePack of a message list in the named form, and back (no legacy fallback). A message
// that could not be read back (a JSON value nested past the bound) is written as the marker,
// with a warning, so what is stored always reads.
base::Bytes encode_messages(const std::vector<types::Message>& messages);
// Fails when the list or any message in it cannot be read.
std::expected<std::vector<types::Message>, std::string> decode_messages(std::span<const std::uint8_t> bytes);
// A list whose messages are read one by one: each one that cannot be read becomes the marker
// (in its role, when that can be read). Fails only when the list itself cannot be read.
struct DecodedMessages {
  std::vector<types::Message> messages;
  std::size_t unreadable = 0;
  std::string first_error;  // why the first unreadable message was replaced
};
std::expected<DecodedMessages, std::string> decode_messages_tolerant(std::span<const std::uint8_t> bytes);
// The older positional form of canonical rows: each message an array of 2 to 4 elements.
std::expected<std::vector<types::Message>, std::string> decode_legacy_messages(std::span<const std::uint8_t> bytes);

}  // namespace kestovan::memory

// Readers and writers compiled once, in session.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::memory::PersistedInferControlPlane);
