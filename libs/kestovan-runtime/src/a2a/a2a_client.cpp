#include "kestovan/runtime/a2a/a2a_client.hpp"

#include <fmt/core.h>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/a2a/hermes_config.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::a2a {

namespace {
base::HttpClient build_http_client(const A2aClientTimeouts& timeouts) {
  auto client = base::HttpClient::create({
      .connect_timeout = timeouts.connect,
      .request_timeout = timeouts.request,
  });
  return client ? std::move(*client) : base::HttpClient();
}
}  // namespace

A2aClient::A2aClient(A2aClientTimeouts timeouts, std::optional<web::GuardOptions> guard)
    : http_(build_http_client(timeouts)), guard_(std::move(guard)) {}

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::string agent_card_url(std::string_view base_url) {
  return fmt::format("{}{}", without_trailing_slashes(base_url), kAgentCardPath);
}

boost::asio::awaitable<std::expected<base::HttpResponse, std::string>> A2aClient::send(
    base::HttpRequest request) const {
  if (!request.max_body_bytes) request.max_body_bytes = kA2aMaxBodyBytes;
  if (guard_) {
    auto r = co_await web::guarded_send(http_, std::move(request), *guard_);
    if (!r) co_return std::unexpected(r.error().message);
    co_return std::move(*r);
  }
  request.follow_redirects = false;
  auto r = co_await http_.send(std::move(request));
  if (!r) co_return std::unexpected(r.error().message);
  co_return std::move(*r);
}

namespace {
// The reply of one JSON-RPC request, read whatever its status: the parsed value, or why not.
struct RpcReply {
  unsigned status = 0;
  nlohmann::json value;
};

std::expected<A2aTask, std::string> task_from_result(const nlohmann::json& result) {
  auto task = base::from_json_value<A2aTask>(result);
  if (!task) return std::unexpected(task.error().to_string());
  return std::move(*task);
}
}  // namespace

boost::asio::awaitable<std::expected<A2aTask, std::string>> A2aClient::rpc_task(std::string url, std::string method,
                                                                               nlohmann::json params,
                                                                               std::string_view op) const {
  const nlohmann::json body{{"id", 1}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  auto response = co_await send(base::HttpRequest::post_json(std::move(url), body.dump()));
  if (!response) co_return std::unexpected(fmt::format("A2A {} failed: {}", op, response.error()));
  const RpcReply reply{response->status, nlohmann::json::parse(response->body, nullptr, false)};
  if (reply.value.is_discarded()) co_return std::unexpected(std::string("Invalid A2A response: the body is not JSON"));
  if (reply.value.is_object()) {
    // Every request goes out with id 1; an answer to another request is not this one's.
    if (auto id = reply.value.find("id"); id != reply.value.end() && !id->is_null() && *id != 1)
      co_return std::unexpected(fmt::format("Invalid A2A response: reply id {} does not match request id 1", id->dump()));
    if (auto result = reply.value.find("result"); result != reply.value.end()) {
      auto task = task_from_result(*result);
      if (!task)
        co_return std::unexpected(
            fmt::format("{}: {}", op == "send_task" ? "Invalid A2A task response" : "Invalid A2A task", task.error()));
      co_return std::move(*task);
    }
    if (op == "send_task")
      if (auto error = reply.value.find("error"); error != reply.value.end())
        co_return std::unexpected(fmt::format("A2A error: {}", error->dump()));
  }
  if (reply.status < 200 || reply.status >= 300)
    co_return std::unexpected(fmt::format("A2A {} returned HTTP {} without a result", op, reply.status));
  co_return std::unexpected(std::string("Empty A2A response"));
}

boost::asio::awaitable<std::expected<A2aTask, std::string>> A2aClient::send_task(
    std::string url, std::string message, std::optional<std::string> session_id) const {
  nlohmann::json params{{"message", {{"parts", {{{"text", std::move(message)}, {"type", "text"}}}}, {"role", "user"}}},
                        {"sessionId", session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr)}};
  co_return co_await rpc_task(std::move(url), "tasks/send", std::move(params), "send_task");
}

boost::asio::awaitable<std::expected<A2aTask, std::string>> A2aClient::get_task(std::string url,
                                                                               std::string task_id) const {
  nlohmann::json params{{"id", std::move(task_id)}};
  co_return co_await rpc_task(std::move(url), "tasks/get", std::move(params), "get_task");
}

boost::asio::awaitable<std::expected<A2aTask, std::string>> A2aClient::cancel_task(std::string url,
                                                                                  std::string task_id) const {
  nlohmann::json params{{"id", std::move(task_id)}};
  co_return co_await rpc_task(std::move(url), "tasks/cancel", std::move(params), "cancel_task");
}

bool same_origin(std::string_view a, std::string_view b) { return assert_hermes_rpc_matches_base(a, b).has_value(); }

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> A2aClient::post_message_send(
    std::string endpoint, std::string message) const {
  const nlohmann::json body{{"message", {{"parts", {{{"text", message}}}}, {"role", "ROLE_USER"}}}};
  base::HttpRequest request;
  request.method = "POST";
  request.url = std::move(endpoint);
  request.body = body.dump();
  request.header("Content-Type", "application/a2a+json");
  request.header("A2A-Version", "0.3");
  auto response = co_await send(std::move(request));
  if (!response) co_return std::unexpected(fmt::format("A2A message:send transport: {}", response.error()));
  if (!response->is_success())
    co_return std::unexpected(fmt::format("A2A message:send HTTP {}: {}", response->status,
                                          base::utf8::take_chars(base::utf8::sanitize(response->body), 500)));
  nlohmann::json parsed = nlohmann::json::parse(response->body, nullptr, false);
  if (parsed.is_discarded())
    co_return std::unexpected(std::string("A2A message:send invalid JSON: the body is not JSON"));
  co_return parsed;
}

std::vector<std::string> A2aClient::message_send_endpoints(std::string_view base_url, const AgentCard& card) {
  std::vector<std::string> out{fmt::format("{}/message:send", without_trailing_slashes(base_url))};
  for (const auto& i : card.supported_interfaces) {
    std::string e = fmt::format("{}/message:send", without_trailing_slashes(i.url));
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

boost::asio::awaitable<std::expected<AgentCard, std::string>> A2aClient::discover(std::string base_url) const {
  const std::string url = agent_card_url(base_url);
  log()->debug("Discovering A2A agent url={}", url);
  base::HttpRequest request = base::HttpRequest::get(url);
  request.header("User-Agent", std::string(kA2aUserAgent));
  auto response = co_await send(std::move(request));
  if (!response) co_return std::unexpected(fmt::format("A2A discovery failed: {}", response.error()));
  if (!response->is_success())
    co_return std::unexpected(response->reason.empty()
                                  ? fmt::format("A2A discovery returned {}", response->status)
                                  : fmt::format("A2A discovery returned {} {}", response->status, response->reason));
  auto card = base::from_json<AgentCard>(response->body);
  if (!card) co_return std::unexpected(fmt::format("Invalid Agent Card: {}", card.error().to_string()));
  log()->info("Discovered A2A agent agent={} skills={}", card->name, card->skills.size());
  co_return std::move(*card);
}

boost::asio::awaitable<std::vector<std::pair<std::string, AgentCard>>> discover_external_agents(
    std::vector<types::ExternalAgent> agents, A2aClientTimeouts timeouts) {
  const A2aClient client(timeouts);
  std::vector<std::pair<std::string, AgentCard>> found;
  for (const types::ExternalAgent& agent : agents) {
    std::string base_url = agent.url;
    auto card = co_await client.discover(std::move(base_url));
    if (!card) {
      log()->warn("Failed to discover external A2A agent name={} url={} error={}", agent.name, agent.url, card.error());
      continue;
    }
    log()->info("Discovered external A2A agent name={} url={} skills={}", agent.name, agent.url, card->skills.size());
    found.emplace_back(agent.name, std::move(*card));
  }
  if (!found.empty()) log()->info("A2A: discovered {} external agent(s)", found.size());
  co_return found;
}

}  // namespace kestovan::runtime::a2a
