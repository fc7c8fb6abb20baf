#include "routes/agent_memory.hpp"

#include "api_log.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/utf8.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kKvPath = "/api/memory/agents/:id/kv";
constexpr std::string_view kKvKeyPath = "/api/memory/agents/:id/kv/:key";
constexpr std::string_view kStoreHint = "Check SQLite / memory store health.";

Response store_failed(const Request& req, std::string_view path, std::string detail) {
  return api_json_error(500, req.request_id_or(), path, "Memory operation failed", std::move(detail), kStoreHint);
}

struct TextBody {
  std::string text;
  static constexpr std::string_view record_name = "TextBody";
  static constexpr auto fields = base::record_fields(base::field("text", &TextBody::text).required());
};

struct EditorContextRequest {
  std::optional<std::string> active_uri;
  std::optional<std::string> uri;
  std::optional<std::string> selection;
  std::optional<std::string> workspace_root;
  static constexpr std::string_view record_name = "EditorContextRequest";
  static constexpr auto fields = base::record_fields(
      base::field("active_uri", &EditorContextRequest::active_uri), base::field("uri", &EditorContextRequest::uri),
      base::field("selection", &EditorContextRequest::selection),
      base::field("workspace_root", &EditorContextRequest::workspace_root));
};

constexpr std::size_t kMaxSelection = 16 * 1024;

struct Injection {
  std::string_view path;
  std::string_view empty_error;
  std::string_view route;  // "/btw" or "/redirect", as the not-running detail names it
  std::string_view status;
  bool (ApiKernel::*inject)(const types::AgentId&, const std::string&);
};

asio::awaitable<Response> inject(AppStatePtr state, Request& req, Injection how) {
  auto body = co_await read_record_body<TextBody>(req);
  if (!body) co_return std::move(body.error());
  auto agent = types::AgentId::from_str(path_param(req, "id"));
  if (!agent) co_return invalid_agent_id(req, how.path, kListIdsHint);
  const std::string text(base::utf8::trim(body->text));
  if (text.empty())
    co_return api_json_error(400, req.request_id_or(), how.path, how.empty_error, "text must not be empty.");
  if (!((*state->kernel).*how.inject)(*agent, text))
    co_return api_json_error(
        409, req.request_id_or(), how.path, "Agent not running",
        "No agent loop is currently active for this agent. Send a normal message first, then use " +
            std::string(how.route) + " while it is running.");
  co_return json_reply(200, {{"status", how.status}});
}

}  // namespace

asio::awaitable<Response> get_agent_kv(AppStatePtr state, Request& req) {
  auto listed = state->kernel->memory()->structured().list_kv(kSharedMemoryAgent);
  if (!listed) {
    api_log()->warn("Memory list_kv failed: {}", listed.error().to_string());
    co_return store_failed(req, kKvPath, listed.error().to_string());
  }
  nlohmann::json pairs = nlohmann::json::array();
  for (auto& [k, v] : *listed) pairs.push_back({{"key", k}, {"value", std::move(v)}});
  co_return json_reply(200, {{"kv_pairs", std::move(pairs)}});
}

asio::awaitable<Response> get_agent_kv_key(AppStatePtr state, Request& req) {
  const std::string key = path_param(req, "key");
  auto got = state->kernel->memory()->structured().get(kSharedMemoryAgent, key);
  if (!got) {
    api_log()->warn("Memory get failed for key '{}': {}", key, got.error().to_string());
    co_return store_failed(req, kKvKeyPath, got.error().to_string());
  }
  if (!*got)
    co_return api_json_error(404, req.request_id_or(), kKvKeyPath, "Key not found",
                             "No value stored for key '" + key + "'.",
                             "Use PUT to create the key or list keys with GET /api/memory/agents/:id/kv.");
  co_return json_reply(200, {{"key", key}, {"value", std::move(**got)}});
}

asio::awaitable<Response> set_agent_kv_key(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  const std::string key = path_param(req, "key");
  nlohmann::json value = body->is_object() && body->contains("value") ? (*body)["value"] : *body;
  auto stored = state->kernel->memory()->structured().set(kSharedMemoryAgent, key, value);
  if (!stored) {
    api_log()->warn("Memory set failed for key '{}': {}", key, stored.error().to_string());
    co_return store_failed(req, kKvKeyPath, stored.error().to_string());
  }
  co_return json_reply(200, {{"key", key}, {"status", "stored"}});
}

asio::awaitable<Response> delete_agent_kv_key(AppStatePtr state, Request& req) {
  const std::string key = path_param(req, "key");
  auto removed = state->kernel->memory()->structured().remove(kSharedMemoryAgent, key);
  if (!removed) {
    api_log()->warn("Memory delete failed for key '{}': {}", key, removed.error().to_string());
    co_return store_failed(req, kKvKeyPath, removed.error().to_string());
  }
  co_return json_reply(200, {{"key", key}, {"status", "deleted"}});
}

asio::awaitable<Response> post_editor_context(AppStatePtr state, Request& req) {
  static constexpr std::string_view kPath = "/api/agents/:id/editor-context";
  auto body = co_await read_record_body<EditorContextRequest>(req);
  if (!body) co_return std::move(body.error());
  auto agent = types::AgentId::from_str(path_param(req, "id"));
  if (!agent) co_return invalid_agent_id(req, kPath, kListIdsHint);
  if (body->selection && body->selection->size() > kMaxSelection)
    co_return api_json_error(400, req.request_id_or(), kPath, "Selection too large", "selection exceeds 16 KiB.");
  const std::string uri = body->active_uri ? *body->active_uri : body->uri.value_or("");
  const std::string selection = body->selection.value_or("");
  if (uri.empty() && selection.empty())
    co_return api_json_error(400, req.request_id_or(), kPath, "Empty payload",
                             "Provide active_uri (or uri) and/or selection.");
  // Keys in byte order: active_uri, received_at_ms, selection, workspace_root.
  const nlohmann::json record = {{"active_uri", uri},
                                 {"received_at_ms", base::Timestamp::now().unix_millis()},
                                 {"selection", selection},
                                 {"workspace_root", body->workspace_root.value_or("")}};
  auto stored = state->kernel->memory()->structured().set(kSharedMemoryAgent,
                                                          "kestovan:editor_bridge:" + agent->to_string(), record);
  if (!stored)
    co_return api_json_error(500, req.request_id_or(), kPath, "memory_store failed",
                             "Memory store failed: " + stored.error().to_string());
  co_return json_reply(200, {{"status", "stored"}});
}

asio::awaitable<Response> inject_btw(AppStatePtr state, Request& req) {
  const Injection how{"/api/agents/:id/btw", "Empty context", "/btw", "injected", &ApiKernel::inject_btw};
  Response res = co_await inject(state, req, how);
  co_return res;
}

asio::awaitable<Response> inject_redirect(AppStatePtr state, Request& req) {
  const Injection how{"/api/agents/:id/redirect", "Empty directive", "/redirect", "redirected",
                      &ApiKernel::inject_redirect};
  Response res = co_await inject(state, req, how);
  co_return res;
}

}  // namespace kestovan::api::routes
