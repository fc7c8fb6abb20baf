// a2a_discover, a2a_send and the Hermes peer tools: hermes_a2a_status, a2a_discover_hermes and
// a2a_send_hermes.

#include <fmt/format.h>

#include <system_error>

#include "kestovan/base/record.hpp"
#include "kestovan/runtime/a2a/a2a_client.hpp"
#include "kestovan/runtime/a2a/hermes_config.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/web/ssrf.hpp"
#include "orchestration_common.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace orchestration_detail;

constexpr std::string_view kSsrfText = "SSRF blocked: URL resolves to a private or metadata address";

std::vector<std::string> allowed_hosts(const OrchestrationCall& call) {
  return call.kernel ? call.kernel->ssrf_allowed_hosts() : std::vector<std::string>{};
}

// Model-given URLs: vetted, pinned to the vetted address, no redirects.
a2a::A2aClient guarded_client(std::vector<std::string> allowed) {
  return a2a::A2aClient({}, web::GuardOptions{.allowed_hosts = std::move(allowed),
                                              .max_redirects = 0,
                                              .max_body_bytes = a2a::kA2aMaxBodyBytes,
                                              .resolver = {}});
}

std::string card_text(const a2a::AgentCard& card) { return base::to_json(card, 2); }

std::string task_text(const a2a::A2aTask& task) { return base::to_json(task, 2); }

}  // namespace

awaitable<ToolOutcome> tool_a2a_discover(json input, OrchestrationCall call) {
  auto url = input_text(input, "url");
  if (!url) co_return std::unexpected(std::string("Missing 'url' parameter"));
  auto allowed = allowed_hosts(call);
  if (!web::check_ssrf(*url, allowed)) co_return std::unexpected(std::string(kSsrfText));
  auto card = co_await guarded_client(std::move(allowed)).discover(std::move(*url));
  if (!card) co_return std::unexpected(card.error());
  co_return card_text(*card);
}

awaitable<ToolOutcome> tool_a2a_send(json input, OrchestrationCall call) {
  if (!call.kernel) co_return std::unexpected(std::string(kNoKernelText));
  auto message = input_text(input, "message");
  if (!message) co_return std::unexpected(std::string("Missing 'message' parameter"));
  auto allowed = allowed_hosts(call);
  std::string endpoint;
  if (auto url = input_text(input, "agent_url")) {
    if (!web::check_ssrf(*url, allowed)) co_return std::unexpected(std::string(kSsrfText));
    endpoint = std::move(*url);
  } else if (auto name = input_text(input, "agent_name")) {
    auto known = call.kernel->get_a2a_agent_url(*name);
    if (!known)
      co_return std::unexpected(fmt::format(
          "No known A2A agent with name '{}'. Use a2a_discover first or provide agent_url directly.", *name));
    endpoint = std::move(*known);
    // The kernel discovered this agent: a private address is fine, a metadata one never is.
    allowed.insert(allowed.end(), {"0.0.0.0/0", "::/0"});
  } else {
    co_return std::unexpected(std::string("Missing 'agent_url' or 'agent_name' parameter"));
  }
  auto task = co_await guarded_client(std::move(allowed))
                  .send_task(std::move(endpoint), std::move(*message), input_text(input, "session_id"));
  if (!task) co_return std::unexpected(task.error());
  co_await record_delegation_episode(call, "a2a_send", input_text(input, "agent_name").value_or("external-a2a-agent"));
  co_return task_text(*task);
}

ToolOutcome tool_hermes_a2a_status() {
  const auto root = a2a::hermes_root();
  const auto path = a2a::hermes_a2a_config_path();
  std::error_code ec;
  json status{{"config_exists", std::filesystem::is_regular_file(path, ec)},
              {"config_path", path.string()},
              {"hermes_root", root.string()},
              {"ok", false}};
  if (!status["config_exists"].get<bool>()) {
    status["hint"] =
        "Nous Hermes Agent does not ship an A2A listener yet (see hermes-agent issue #514). When you run an "
        "A2A-capable server, create a2a.json with base_url (+ optional send_binding: auto | kestovan_jsonrpc | "
        "a2a_http).";
  } else if (auto cfg = a2a::load_hermes_a2a_config()) {
    status["ok"] = true;
    status["base_url"] = cfg->base_url;
    status["send_binding"] = std::string(a2a::hermes_binding_name(cfg->send_binding));
  } else {
    status["error"] = cfg.error();
  }
  return pretty(status);
}

awaitable<ToolOutcome> tool_a2a_discover_hermes() {
  auto cfg = a2a::load_hermes_a2a_config();
  if (!cfg) co_return std::unexpected(cfg.error());
  const a2a::A2aClient client;
  auto card = co_await client.discover(cfg->base_url);
  if (!card) co_return std::unexpected(card.error());
  co_return card_text(*card);
}

awaitable<ToolOutcome> tool_a2a_send_hermes(json input, OrchestrationCall call) {
  if (!call.kernel) co_return std::unexpected(std::string(kNoKernelText));
  auto message = input_text(input, "message");
  if (!message) co_return std::unexpected(std::string("Missing 'message' parameter"));
  auto cfg = a2a::load_hermes_a2a_config();
  if (!cfg) co_return std::unexpected(cfg.error());
  const auto session = input_text(input, "session_id");
  // The base URL is the operator's own; what the peer's card adds is not.
  const a2a::A2aClient client;
  auto card = co_await client.discover(cfg->base_url);
  if (!card) co_return std::unexpected(card.error());
  const std::string hermes_delegate = "hermes-a2a:" + card->name;
  std::string last_error;
  using Binding = a2a::HermesSendBinding;
  if (cfg->send_binding != Binding::A2aHttp) {
    auto same = a2a::assert_hermes_rpc_matches_base(cfg->base_url, card->url);
    if (!same && cfg->send_binding == Binding::KestovanJsonRpc) co_return std::unexpected(same.error());
    if (same) {
      auto task = co_await client.send_task(card->url, *message, session);
      if (task) {
        co_await record_delegation_episode(call, "a2a_send_hermes", hermes_delegate);
        co_return task_text(*task);
      }
      if (cfg->send_binding == Binding::KestovanJsonRpc) co_return std::unexpected(task.error());
      last_error = task.error();
    }
  }
  const auto allowed = call.kernel->ssrf_allowed_hosts();
  for (const auto& endpoint : a2a::A2aClient::message_send_endpoints(cfg->base_url, *card)) {
    // An interface on another origin is reached only when it passes the private-address check.
    if (!a2a::assert_hermes_rpc_matches_base(cfg->base_url, endpoint)) {
      if (auto checked = web::check_ssrf(endpoint, allowed); !checked) {
        last_error = checked.error();
        continue;
      }
      auto answer = co_await guarded_client(allowed).post_message_send(endpoint, *message);
      if (answer) {
        co_await record_delegation_episode(call, "a2a_send_hermes", hermes_delegate);
        co_return pretty(*answer);
      }
      last_error = answer.error();
      continue;
    }
    auto answer = co_await client.post_message_send(endpoint, *message);
    if (answer) {
      co_await record_delegation_episode(call, "a2a_send_hermes", hermes_delegate);
      co_return pretty(*answer);
    }
    last_error = answer.error();
  }
  co_return std::unexpected(last_error);
}

}  // namespace kestovan::runtime::tools
