#include "routes/sessions.hpp"

#include <map>
#include <mutex>
#include <system_error>

#include "api_log.hpp"
#include "kestovan/api/routes/upload_store.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/memory/json_value_depth.hpp"
#include "kestovan/types/agent_state.hpp"
#include "routes/inference_session_dev.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSuchAgentHint = "Spawn an agent or pick a valid id from GET /api/agents.";

nlohmann::json depth_limited(const nlohmann::json& v) {
  return memory::json_value_depth::clone_json_value_within_depth_limit(v);
}

std::string_view role_name(types::Role r) {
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

bool dev_infer_requested(const Request& req) {
  auto v = query_value(req, "dev_infer_session");
  if (!v) return false;
  return dev_infer_session_requested({{"dev_infer_session", *v}});
}

std::optional<nlohmann::json> infer_dev(const memory::Session& s) {
  if (!s.infer_control_plane) return std::nullopt;
  return infer_control_plane_dev_json(*s.infer_control_plane);
}

// Inline images of sessions become uploads once: the same image (by content) keeps its
// file id while that upload is still registered, and an entry is made only after its file
// was written.
class TranscriptImages {
 public:
  std::optional<std::string> store(const std::string& media_type, const std::string& base64) {
    auto bytes = base::base64_decode(base64);
    if (!bytes) return std::nullopt;
    const std::string key = media_type + "\n" + base::sha256_hex(*bytes);
    {
      std::lock_guard lock(mu_);
      if (auto it = by_content_.find(key); it != by_content_.end()) {
        std::error_code ec;
        if (upload_registry::get(it->second) && fs::exists(upload_dir() / it->second, ec)) return it->second;
        by_content_.erase(it);
      }
    }
    auto dir = ensure_upload_dir();
    if (!dir) return std::nullopt;
    const std::string file_id = base::Uuid::v4().to_string();
    auto written = base::write_file_atomic(*dir / file_id, *bytes);
    if (!written) return std::nullopt;
    const auto slash = media_type.rfind('/');
    const std::string ext = slash == std::string::npos ? media_type : media_type.substr(slash + 1);
    upload_registry::insert(
        file_id, UploadMeta{"image." + ext, media_type, std::nullopt, upload_expires_instant_for(media_type)});
    std::lock_guard lock(mu_);
    by_content_[key] = file_id;
    if (by_content_.size() > 4096) by_content_.erase(by_content_.begin());  // bounded: a stale entry is re-stored
    return file_id;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> by_content_;
};

TranscriptImages& transcript_images() {
  static TranscriptImages images;
  return images;
}

// The visible messages of a session as transcript entries, tool results joined to the
// calls they answer.
nlohmann::json build_transcript(const memory::Session& session) {
  nlohmann::json out = nlohmann::json::array();
  std::map<std::string, std::pair<std::size_t, std::size_t>> calls;  // call id -> (message index, tool index)
  for (const auto& m : session.messages) {
    if (m.visibility == types::Visibility::LlmOnly) continue;
    std::string text;
    nlohmann::json tools = nlohmann::json::array();
    nlohmann::json images = nlohmann::json::array();
    std::vector<std::pair<std::string, std::size_t>> pending;
    if (const std::string* plain = m.content.text()) {
      text = *plain;
    } else if (const auto* blocks = m.content.blocks()) {
      std::vector<std::string> parts;
      for (const auto& b : *blocks) {
        if (const auto* t = std::get_if<types::ContentBlock::Text>(&b.value)) {
          parts.push_back(t->text);
        } else if (const auto* img = std::get_if<types::ContentBlock::Image>(&b.value)) {
          parts.emplace_back("[Image]");
          if (auto id = transcript_images().store(img->media_type, img->data)) {
            const auto slash = img->media_type.rfind('/');
            images.push_back(
                {{"file_id", *id},
                 {"filename",
                  "image." + (slash == std::string::npos ? img->media_type : img->media_type.substr(slash + 1))}});
          }
        } else if (const auto* use = std::get_if<types::ContentBlock::ToolUse>(&b.value)) {
          pending.emplace_back(use->id, tools.size());
          tools.push_back(
              {{"expanded", false}, {"input", depth_limited(use->input)}, {"name", use->name}, {"running", false}});
        }
      }
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) text += "\n";
        text += parts[i];
      }
    }
    if (text.empty() && tools.empty()) continue;
    nlohmann::json entry = {{"content", text}, {"role", role_name(m.role)}};
    if (!tools.empty()) entry["tools"] = std::move(tools);
    if (!images.empty()) entry["images"] = std::move(images);
    if (m.host_meta) entry["host_meta"] = depth_limited(*m.host_meta);
    for (auto& [id, at] : pending) calls[id] = {out.size(), at};
    out.push_back(std::move(entry));
  }
  for (const auto& m : session.messages) {
    if (m.visibility == types::Visibility::LlmOnly) continue;
    const auto* blocks = m.content.blocks();
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      const auto* res = std::get_if<types::ContentBlock::ToolResult>(&b.value);
      if (!res) continue;
      auto it = calls.find(res->tool_use_id);
      if (it == calls.end()) continue;
      auto& tools = out[it->second.first]["tools"];
      if (it->second.second >= tools.size()) continue;
      tools[it->second.second]["result"] = res->content;
      tools[it->second.second]["is_error"] = res->is_error;
    }
  }
  return out;
}

Response status_ok(std::string message) { return json_reply(200, {{"message", std::move(message)}, {"status", "ok"}}); }

std::optional<std::uint64_t> query_number(const Request& req, std::string_view name) {
  auto v = query_value(req, name);
  return v ? parse_unsigned(*v) : std::nullopt;
}

}  // namespace

asio::awaitable<Response> get_agent_session(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/agents/:id/session";
  const std::string raw = path_param(req, "id");
  std::optional<std::uint64_t> limit = query_number(req, "limit");
  if (limit) limit = std::clamp<std::uint64_t>(*limit, 1, 1000);
  const std::optional<std::uint64_t> before = query_number(req, "before");
  auto agent = types::AgentId::from_str(raw);
  if (!agent) co_return invalid_agent_id(req, kPath, kListIdsHint);
  ApiKernel& kernel = *state->kernel;
  auto entry = kernel.registry().get(*agent);
  if (!entry) co_return agent_not_found(req.request_id_or(), kPath, raw, kNoSuchAgentHint);
  const bool loop_active = kernel.turn_loop_active(*agent);
  auto loaded = kernel.memory()->sessions().get_session(entry->session_id);
  if (!loaded) {
    api_log()->warn("Session load failed for agent {}: {}", raw, loaded.error().to_string());
    co_return api_json_error(500, req.request_id_or(), kPath, "Session load failed", loaded.error().to_string(),
                             "Check database health and GET /api/health/detail.");
  }
  if (!*loaded)
    co_return json_reply(200, {{"agent_id", agent->to_string()},
                               {"context_window_tokens", 0},
                               {"has_more", false},
                               {"loop_active", loop_active},
                               {"message_count", 0},
                               {"messages", nlohmann::json::array()},
                               {"oldest_index", 0},
                               {"session_id", entry->session_id.to_string()},
                               {"total_visible_messages", 0}});
  const memory::Session& s = **loaded;
  nlohmann::json all = build_transcript(s);
  const std::uint64_t n = all.size();
  const std::uint64_t end = before ? std::min(*before, n) : n;
  const std::uint64_t start = limit && *limit < end ? end - *limit : 0;
  nlohmann::json page = nlohmann::json::array();
  for (std::uint64_t i = start; i < end; ++i) page.push_back(std::move(all[i]));
  nlohmann::json out = {{"agent_id", s.agent_id.to_string()},
                        {"context_window_tokens", s.context_window_tokens},
                        {"has_more", start > 0},
                        {"label", s.label ? nlohmann::json(*s.label) : nlohmann::json()},
                        {"loop_active", loop_active},
                        {"message_count", s.messages.size()},
                        {"messages", std::move(page)},
                        {"oldest_index", start},
                        {"session_id", s.id.to_string()},
                        {"total_visible_messages", n}};
  if (dev_infer_requested(req))
    if (auto dev = infer_dev(s)) out["infer_dev"] = std::move(*dev);
  co_return json_reply(200, out);
}

asio::awaitable<Response> get_agent_session_digest(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/agents/:id/session/digest";
  const std::string raw = path_param(req, "id");
  auto agent = types::AgentId::from_str(raw);
  if (!agent) co_return invalid_agent_id(req, kPath, kListIdsHint);
  ApiKernel& kernel = *state->kernel;
  auto entry = kernel.registry().get(*agent);
  if (!entry) co_return agent_not_found(req.request_id_or(), kPath, raw, kNoSuchAgentHint);
  const bool loop_active = kernel.turn_loop_active(*agent);
  auto loaded = kernel.memory()->sessions().get_session(entry->session_id);
  if (!loaded) {
    api_log()->warn("Session digest failed for agent {}: {}", raw, loaded.error().to_string());
    co_return api_json_error(500, req.request_id_or(), kPath, "Session digest failed", loaded.error().to_string(),
                             "Check database health and GET /api/health/detail.");
  }
  // The mission service's figures are not part of this build: the digest has none of them.
  if (!*loaded)
    co_return json_reply(200, {{"agent_id", agent->to_string()},
                               {"assistant_message_count", 0},
                               {"loop_active", loop_active},
                               {"message_count", 0},
                               {"session_id", entry->session_id.to_string()}});
  const memory::Session& s = **loaded;
  std::uint64_t assistant = 0;
  for (const auto& m : s.messages)
    if (m.role == types::Role::Assistant && m.visibility != types::Visibility::LlmOnly) ++assistant;
  nlohmann::json out = {{"agent_id", s.agent_id.to_string()},
                        {"assistant_message_count", assistant},
                        {"loop_active", loop_active},
                        {"message_count", s.messages.size()},
                        {"session_id", s.id.to_string()}};
  if (dev_infer_requested(req))
    if (auto dev = infer_dev(s)) out["infer_dev"] = std::move(*dev);
  co_return json_reply(200, out);
}

asio::awaitable<Response> list_agent_sessions(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/agents/:id/sessions";
  auto agent = types::AgentId::from_str(path_param(req, "id"));
  if (!agent) co_return invalid_agent_id(req, kPath, kListIdsHint);
  auto listed = state->kernel->list_agent_sessions(*agent);
  if (!listed)
    co_return api_json_error(500, req.request_id_or(), kPath, "List sessions failed", listed.error(),
                             "Check database health.");
  co_return json_reply(200, {{"sessions", std::move(*listed)}});
}

asio::awaitable<Response> create_agent_session(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/agents/:id/sessions";
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  auto agent = types::AgentId::from_str(path_param(req, "id"));
  if (!agent) co_return invalid_agent_id(req, kPath, kListIdsHint);
  std::optional<std::string> label;
  if (body->is_object() && body->contains("label") && (*body)["label"].is_string())
    label = (*body)["label"].get<std::string>();
  auto created = state->kernel->create_agent_session(*agent, std::move(label));
  if (!created)
    co_return api_json_error(500, req.request_id_or(), kPath, "Create session failed", created.error(),
                             "Check database health and agent state.");
  co_return json_reply(200, *created);
}

asio::awaitable<Response> switch_agent_session(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/agents/:id/sessions/:session_id/switch";
  auto agent = types::AgentId::from_str(path_param(req, "id"));
  if (!agent) co_return invalid_agent_id(req, kPath, kListIdsHint);
  auto session = types::SessionId::from_str(path_param(req, "session_id"));
  if (!session)
    co_return api_json_error(400, req.request_id_or(), kPath, "Invalid session ID", "session_id must be a valid UUID.",
                             "Use GET /api/agents/:id/sessions to list sessions.");
  auto switched = state->kernel->switch_agent_session(*agent, *session);
  if (!switched)
    co_return api_json_error(500, req.request_id_or(), kPath, "Switch session failed", switched.error(),
                             "Verify the session belongs to this agent.");
  co_return status_ok("Session switched");
}

asio::awaitable<Response> reset_session(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/agents/:id/session/reset";
  auto agent = types::AgentId::from_str(path_param(req, "id"));
  if (!agent) co_return invalid_agent_id(req, kPath, kListIdsHint);
  auto reset = state->kernel->reset_session(*agent);
  if (!reset) co_return api_json_error(500, req.request_id_or(), kPath, "Session reset failed", reset.error());
  co_return status_ok("Session reset");
}

asio::awaitable<Response> clear_agent_history(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/agents/:id/history";
  const std::string raw = path_param(req, "id");
  auto agent = types::AgentId::from_str(raw);
  if (!agent) co_return invalid_agent_id(req, kPath, kListIdsHint);
  if (!state->kernel->registry().get(*agent)) co_return agent_not_found(req.request_id_or(), kPath, raw);
  auto cleared = state->kernel->clear_agent_history(*agent);
  if (!cleared) co_return api_json_error(500, req.request_id_or(), kPath, "Clear history failed", cleared.error());
  co_return status_ok("All history cleared");
}

asio::awaitable<Response> compact_session(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/agents/:id/session/compact";
  auto agent = types::AgentId::from_str(path_param(req, "id"));
  if (!agent) co_return invalid_agent_id(req, kPath, kListIdsHint);
  const types::AgentId id = *agent;
  auto compacted = co_await state->kernel->compact_agent_session(id);
  if (!compacted)
    co_return api_json_error(500, req.request_id_or(), kPath, "Session compaction failed", compacted.error(),
                             "Check LLM provider and session size.");
  co_return status_ok(std::move(*compacted));
}

asio::awaitable<Response> list_sessions(AppStatePtr state, Request& req) {
  auto listed = state->kernel->memory()->sessions().list_sessions();
  // A store that cannot be read is an error, not an empty list.
  if (!listed)
    co_return api_json_error(500, req.request_id_or(), "/api/sessions", "Session list failed",
                             listed.error().to_string(), "Check database health and daemon logs.");
  co_return json_reply(200, {{"sessions", std::move(*listed)}});
}

asio::awaitable<Response> delete_session(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/sessions/:id";
  const std::string raw = path_param(req, "id");
  auto session = types::SessionId::from_str(raw);
  if (!session)
    co_return api_json_error(400, req.request_id_or(), kPath, "Invalid session ID", "Session id must be a valid UUID.",
                             "Use GET /api/sessions to list session ids.");
  ApiKernel& kernel = *state->kernel;
  auto& store = kernel.memory()->sessions();
  auto deleted = store.delete_session(*session);
  if (!deleted)
    co_return api_json_error(500, req.request_id_or(), kPath, "Session delete failed", deleted.error().to_string(),
                             "Check database health and daemon logs.");
  // An agent whose current session this was gets a new empty one instead of a dangling id.
  for (const auto& entry : kernel.registry().list()) {
    if (entry.session_id != *session) continue;
    auto fresh = store.create_session(entry.id);
    if (!fresh) {
      api_log()->warn("Replacement session failed for agent {}: {}", entry.id.to_string(), fresh.error().to_string());
      continue;
    }
    (void)kernel.registry().update_session_id(entry.id, fresh->id);
    if (auto updated = kernel.registry().get(entry.id)) (void)kernel.memory()->structured().save_agent(*updated);
  }
  co_return json_reply(200, {{"session_id", raw}, {"status", "deleted"}});
}

asio::awaitable<Response> set_session_label(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/sessions/:id/label";
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  const std::string raw = path_param(req, "id");
  auto session = types::SessionId::from_str(raw);
  if (!session)
    co_return api_json_error(400, req.request_id_or(), kPath, "Invalid session ID", "Session id must be a valid UUID.",
                             "Use GET /api/sessions to list session ids.");
  std::optional<std::string> label;
  if (body->is_object() && body->contains("label") && (*body)["label"].is_string())
    label = (*body)["label"].get<std::string>();
  if (label) {
    auto valid = types::SessionLabel::create(*label);
    if (!valid)
      co_return api_json_error(400, req.request_id_or(), kPath, "Invalid session label", valid.error().to_string(),
                               "Labels must meet length and character rules.");
  }
  auto set = state->kernel->memory()->sessions().set_session_label(*session, label);
  if (!set)
    co_return api_json_error(500, req.request_id_or(), kPath, "Session label update failed", set.error().to_string(),
                             "Check database health and whether the session exists.");
  co_return json_reply(
      200, {{"label", label ? nlohmann::json(*label) : nlohmann::json()}, {"session_id", raw}, {"status", "updated"}});
}

asio::awaitable<Response> find_session_by_label(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/agents/:id/sessions/by-label/:label";
  const std::string raw = path_param(req, "id");
  const std::string label = path_param(req, "label");
  ApiKernel& kernel = *state->kernel;
  std::optional<types::AgentId> agent;
  if (auto parsed = types::AgentId::from_str(raw))
    agent = *parsed;
  else if (auto named = kernel.registry().find_by_name(raw))
    agent = named->id;
  if (!agent)
    co_return api_json_error(404, req.request_id_or(), kPath, "Agent not found",
                             "No agent matches UUID or name '" + raw + "'.",
                             "Use GET /api/agents or pass a valid agent id.");
  auto found = kernel.memory()->sessions().find_session_by_label(*agent, label);
  if (!found)
    co_return api_json_error(500, req.request_id_or(), kPath, "Session lookup failed", found.error().to_string(),
                             "Check database health.");
  if (!*found)
    co_return api_json_error(404, req.request_id_or(), kPath, "Session not found",
                             "No session with label '" + label + "' for this agent.",
                             "List sessions with GET /api/sessions.");
  const memory::Session& s = **found;
  co_return json_reply(200, {{"agent_id", s.agent_id.to_string()},
                             {"label", s.label ? nlohmann::json(*s.label) : nlohmann::json()},
                             {"message_count", s.messages.size()},
                             {"session_id", s.id.to_string()}});
}

asio::awaitable<Response> get_agent_deliveries(AppStatePtr state, Request& req) {
  const std::string raw = path_param(req, "id");
  ApiKernel& kernel = *state->kernel;
  std::optional<types::AgentId> agent;
  if (auto parsed = types::AgentId::from_str(raw))
    agent = *parsed;
  else if (auto named = kernel.registry().find_by_name(raw))
    agent = named->id;
  if (!agent)
    co_return api_json_error(404, req.request_id_or(), "/api/agents/:id/deliveries", "Agent not found",
                             "No agent matches id or name `" + raw + "`.", "Use GET /api/agents to list agents.");
  std::uint64_t limit = query_number(req, "limit").value_or(50);
  limit = std::min<std::uint64_t>(limit, 500);
  auto receipts = kernel.delivery_receipts(*agent, static_cast<std::size_t>(limit));
  const std::size_t count = receipts.size();
  co_return json_reply(200, {{"agent_id", agent->to_string()}, {"count", count}, {"receipts", std::move(receipts)}});
}

}  // namespace kestovan::api::routes
