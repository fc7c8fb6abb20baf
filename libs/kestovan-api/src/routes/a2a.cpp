#include "routes/a2a.hpp"

#include <fmt/format.h>

#include "kestovan/runtime/a2a/agent_card.hpp"
#include "kestovan/runtime/a2a/task_store.hpp"
#include "kestovan/base/uuid.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
using Json = nlohmann::json;
namespace a2a = runtime::a2a;

namespace {

constexpr std::string_view kSendPath = "/a2a/tasks/send";
constexpr std::string_view kTaskPath = "/a2a/tasks/:id";
constexpr std::string_view kCancelPath = "/a2a/tasks/:id/cancel";
constexpr std::string_view kNoMessage = "No message provided";

// The configured listen address as written; a configured port 0 (pick any) would give a card
// nobody can reach, so the address actually bound stands in for it.
std::string a2a_base_url(const AppState& state) {
  const std::string configured = state.kernel->config()->api_listen;
  if (configured.ends_with(":0")) return "http://" + state.listen_addr.to_string();
  return "http://" + configured;
}

// Records go out in their own key order, which the plain JSON value would sort away.
Response record_reply(unsigned status, const auto& record) { return Response::json(status, base::to_json(record)); }

// The text of the first text part of params.message.parts, else the fixed placeholder.
std::string message_text_of(const Json& body) {
  if (!body.is_object()) return std::string(kNoMessage);
  auto params = body.find("params");
  if (params == body.end() || !params->is_object()) return std::string(kNoMessage);
  auto message = params->find("message");
  if (message == params->end() || !message->is_object()) return std::string(kNoMessage);
  auto parts = message->find("parts");
  if (parts == message->end() || !parts->is_array()) return std::string(kNoMessage);
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    auto text = part.find("text");
    if (type != part.end() && *type == "text" && text != part.end() && text->is_string())
      return text->get<std::string>();
  }
  return std::string(kNoMessage);
}

std::optional<std::string> session_id_of(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto params = body.find("params");
  if (params == body.end() || !params->is_object()) return std::nullopt;
  auto sid = params->find("sessionId");
  if (sid == params->end() || !sid->is_string()) return std::nullopt;
  return sid->get<std::string>();
}

// How one task send ended, for the REST and the JSON-RPC faces alike.
struct SendOutcome {
  enum class Kind { Completed, Failed, NoAgents, StoreFull, NoStore, FailedAndLost, CompletedAndLost } kind;
  std::optional<a2a::A2aTask> task;
  std::string error;  // the turn's error text, for a failed turn
};

asio::awaitable<SendOutcome> run_task(AppStatePtr state, std::string text, std::optional<std::string> session_id) {
  auto agents = state->kernel->registry().list();
  if (agents.empty()) co_return SendOutcome{SendOutcome::Kind::NoAgents, std::nullopt, {}};
  auto store = state->kernel->a2a_task_store();
  if (!store) co_return SendOutcome{SendOutcome::Kind::NoStore, std::nullopt, {}};
  const types::AgentId agent = agents.front().id;

  a2a::A2aTask task;
  task.id = base::Uuid::v4().to_string();
  task.session_id = std::move(session_id);
  task.status = a2a::A2aTaskStatus::Working;
  task.messages.push_back(a2a::A2aMessage::text("user", text));
  const std::string id = task.id;
  if (!store->insert(std::move(task))) co_return SendOutcome{SendOutcome::Kind::StoreFull, std::nullopt, {}};

  ApiKernel::TurnRequest turn{.agent = agent, .text = std::move(text)};
  auto result = co_await state->kernel->send_message(std::move(turn));
  if (!result) {
    store->fail(id, a2a::A2aMessage::text("agent", "Error: " + result.error()));
    auto stored = store->get(id);
    co_return SendOutcome{stored ? SendOutcome::Kind::Failed : SendOutcome::Kind::FailedAndLost, std::move(stored),
                          result.error()};
  }
  store->complete(id, a2a::A2aMessage::text("agent", std::move(result->response)), {});
  auto stored = store->get(id);
  co_return SendOutcome{stored ? SendOutcome::Kind::Completed : SendOutcome::Kind::CompletedAndLost, std::move(stored),
                        {}};
}

Response store_unavailable(std::string_view rid, std::string_view path) {
  return api_json_error(503, rid, path, "A2A task store unavailable", "This kernel keeps no A2A task table.",
                        std::nullopt);
}

// JSON-RPC 2.0 replies; the id is the request's own.
Response rpc_result(const Json& id, const a2a::A2aTask& task) {
  return Response::json(200, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id.dump(), base::to_json(task)));
}
Response rpc_error(const Json& id, int code, std::string_view message) {
  Json body{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return json_reply(200, body);
}
constexpr int kRpcInvalidRequest = -32600;
constexpr int kRpcMethodNotFound = -32601;
constexpr int kRpcInvalidParams = -32602;
constexpr int kRpcInternalError = -32603;
constexpr int kRpcTaskNotFound = -32001;
constexpr int kRpcUnavailable = -32000;

}  // namespace

asio::awaitable<Response> a2a_agent_card(AppStatePtr state, Request&) {
  auto agents = state->kernel->registry().list();
  const std::string base_url = a2a_base_url(*state);
  if (!agents.empty()) co_return record_reply(200, a2a::build_agent_card(agents.front().manifest, base_url));
  nlohmann::ordered_json fallback;
  fallback["name"] = "duskwell";
  fallback["description"] = "Kestovan Agent OS — no agents spawned yet";
  fallback["url"] = base_url + "/a2a";
  fallback["version"] = "0.1.0";
  fallback["capabilities"] = {{"streaming", true}};
  fallback["skills"] = nlohmann::ordered_json::array();
  fallback["defaultInputModes"] = {"text"};
  fallback["defaultOutputModes"] = {"text"};
  co_return Response::json(200, fallback.dump());
}

asio::awaitable<Response> a2a_list_agents(AppStatePtr state, Request&) {
  auto agents = state->kernel->registry().list();
  const std::string base_url = a2a_base_url(*state);
  std::string cards;
  for (const auto& entry : agents) {
    if (!cards.empty()) cards += ',';
    cards += base::to_json(a2a::build_agent_card(entry.manifest, base_url));
  }
  co_return Response::json(200, fmt::format(R"({{"agents":[{}],"total":{}}})", cards, agents.size()));
}

asio::awaitable<Response> a2a_send_task(AppStatePtr state, Request& req) {
  const std::string rid = req.request_id_or();
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  std::string text = message_text_of(*body);
  auto session_id = session_id_of(*body);
  auto outcome = co_await run_task(state, std::move(text), std::move(session_id));
  switch (outcome.kind) {
    case SendOutcome::Kind::NoAgents:
      co_return api_json_error(404, rid, kSendPath, "No agents available",
                               "Spawn at least one agent before using A2A task send.",
                               "POST /api/agents to spawn an agent.");
    case SendOutcome::Kind::NoStore:
      co_return store_unavailable(rid, kSendPath);
    case SendOutcome::Kind::StoreFull:
      co_return api_json_error(503, rid, kSendPath, "Task store full",
                               "Every stored A2A task is still running; none can make room.",
                               "Retry once a running task has finished.");
    case SendOutcome::Kind::Failed:
      co_return record_reply(500, *outcome.task);
    case SendOutcome::Kind::FailedAndLost:
      co_return api_json_error(500, rid, kSendPath, "Agent error", outcome.error,
                               "Check LLM provider, agent logs, and /api/budget.");
    case SendOutcome::Kind::CompletedAndLost:
      co_return api_json_error(500, rid, kSendPath, "Task state lost", "Task disappeared after completion.",
                               "This is an internal consistency error — retry the request.");
    case SendOutcome::Kind::Completed:
      break;
  }
  co_return record_reply(200, *outcome.task);
}

asio::awaitable<Response> a2a_get_task(AppStatePtr state, Request& req) {
  const std::string rid = req.request_id_or();
  const std::string id = path_param(req, "id");
  auto store = state->kernel->a2a_task_store();
  if (!store) co_return store_unavailable(rid, kTaskPath);
  auto task = store->get(id);
  if (!task)
    co_return api_json_error(404, rid, kTaskPath, "Task not found", fmt::format("No task with id '{}'.", id),
                             "Tasks are ephemeral — use the id returned from POST /a2a/tasks/send.");
  co_return record_reply(200, *task);
}

asio::awaitable<Response> a2a_cancel_task(AppStatePtr state, Request& req) {
  const std::string rid = req.request_id_or();
  const std::string id = path_param(req, "id");
  auto store = state->kernel->a2a_task_store();
  if (!store) co_return store_unavailable(rid, kCancelPath);
  if (!store->update_status(id, a2a::A2aTaskStatus::Cancelled))
    co_return api_json_error(404, rid, kCancelPath, "Task not found", fmt::format("No task with id '{}'.", id));
  auto task = store->get(id);
  if (!task)
    co_return api_json_error(500, rid, kCancelPath, "Task state lost", "Task disappeared after cancellation.",
                             "Retry or submit a new task.");
  co_return record_reply(200, *task);
}

asio::awaitable<Response> a2a_json_rpc(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  const Json& b = *body;
  const Json id = b.is_object() && b.contains("id") ? b["id"] : Json(nullptr);
  if (!b.is_object() || !b.contains("method") || !b["method"].is_string())
    co_return rpc_error(id, kRpcInvalidRequest, "Invalid Request");
  const std::string method = b["method"].get<std::string>();
  if (method == "tasks/send") {
    std::string text = message_text_of(b);
    auto session_id = session_id_of(b);
    auto outcome = co_await run_task(state, std::move(text), std::move(session_id));
    switch (outcome.kind) {
      case SendOutcome::Kind::Completed:
      case SendOutcome::Kind::Failed:
        co_return rpc_result(id, *outcome.task);
      case SendOutcome::Kind::NoAgents:
        co_return rpc_error(id, kRpcUnavailable, "No agents available");
      case SendOutcome::Kind::NoStore:
        co_return rpc_error(id, kRpcUnavailable, "A2A task store unavailable");
      case SendOutcome::Kind::StoreFull:
        co_return rpc_error(id, kRpcUnavailable, "Task store full");
      case SendOutcome::Kind::FailedAndLost:
      case SendOutcome::Kind::CompletedAndLost:
        co_return rpc_error(id, kRpcInternalError, "Task state lost");
    }
  }
  if (method != "tasks/get" && method != "tasks/cancel") co_return rpc_error(id, kRpcMethodNotFound, "Method not found");
  const Json* params = b.contains("params") && b["params"].is_object() ? &b["params"] : nullptr;
  if (!params || !params->contains("id") || !(*params)["id"].is_string())
    co_return rpc_error(id, kRpcInvalidParams, "Invalid params: 'id' (string) is required");
  const std::string task_id = (*params)["id"].get<std::string>();
  auto store = state->kernel->a2a_task_store();
  if (!store) co_return rpc_error(id, kRpcUnavailable, "A2A task store unavailable");
  if (method == "tasks/cancel" && !store->update_status(task_id, a2a::A2aTaskStatus::Cancelled))
    co_return rpc_error(id, kRpcTaskNotFound, "Task not found");
  auto task = store->get(task_id);
  if (!task) co_return rpc_error(id, kRpcTaskNotFound, "Task not found");
  co_return rpc_result(id, *task);
}

}  // namespace kestovan::api::routes
