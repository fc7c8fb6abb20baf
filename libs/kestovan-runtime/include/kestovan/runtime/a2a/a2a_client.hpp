#pragma once
// The client side of the agent-to-agent protocol: fetching an outside agent's card, sending it a
// task over JSON-RPC ("tasks/send") or a message over the HTTP binding ("/message:send").

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/a2a/agent_card.hpp"
#include "kestovan/runtime/a2a/task.hpp"
#include "kestovan/runtime/web/ssrf.hpp"
#include "kestovan/types/config/service_sections.hpp"

namespace kestovan::runtime::a2a {

inline constexpr std::string_view kAgentCardPath = "/.well-known/agent.json";
inline constexpr std::string_view kA2aUserAgent = "Kestovan/0.1 A2A";

struct A2aClientTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds request{std::chrono::seconds(30)};
};

// Bounds every answer read from a peer.
inline constexpr std::uint64_t kA2aMaxBodyBytes = 8u * 1024u * 1024u;

class A2aClient {
 public:
  // A client whose requests give up after the time limits (a client that cannot be built
  // with them falls back to the default one). With a guard every request is vetted by the
  // private-address check and pinned to the vetted address, redirects refused.
  explicit A2aClient(A2aClientTimeouts timeouts = {}, std::optional<web::GuardOptions> guard = std::nullopt);

  // POSTs a "tasks/send" request to the URL as it stands. Errors: "A2A send_task failed: {}",
  // "Invalid A2A response: {}", "Invalid A2A task response: {}", "A2A error: {}",
  // "Empty A2A response", "A2A send_task returned HTTP {} without a result".
  boost::asio::awaitable<std::expected<A2aTask, std::string>> send_task(std::string url, std::string message,
                                                                        std::optional<std::string> session_id) const;
  // "tasks/get" and "tasks/cancel" of one task id; an "error" member reads as "Empty A2A
  // response". Errors: "A2A get_task failed: {}", "Invalid A2A task: {}" (cancel_task alike).
  boost::asio::awaitable<std::expected<A2aTask, std::string>> get_task(std::string url, std::string task_id) const;
  boost::asio::awaitable<std::expected<A2aTask, std::string>> cancel_task(std::string url, std::string task_id) const;
  // POSTs one message over the HTTP binding. Errors: "A2A message:send transport: {}",
  // "A2A message:send read body: {}", "A2A message:send HTTP {}: {}", "A2A message:send
  // invalid JSON: {}".
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> post_message_send(std::string endpoint,
                                                                                       std::string message) const;
  // The base URL's endpoint, then each card interface's, without repeats; never empty.
  static std::vector<std::string> message_send_endpoints(std::string_view base_url, const AgentCard& card);

  // The card published below `base_url` (trailing "/" removed, then the well-known path).
  // Errors: "A2A discovery failed: {}", "A2A discovery returned {}" (status and reason),
  // "Invalid Agent Card: {}".
  boost::asio::awaitable<std::expected<AgentCard, std::string>> discover(std::string base_url) const;

 private:
  boost::asio::awaitable<std::expected<base::HttpResponse, std::string>> send(base::HttpRequest request) const;
  boost::asio::awaitable<std::expected<A2aTask, std::string>> rpc_task(std::string url, std::string method,
                                                                       nlohmann::json params, std::string_view op) const;

  base::HttpClient http_;
  std::optional<web::GuardOptions> guard_;
};

// The text with every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view url);

// Whether two URLs share scheme, host and port (default ports filled in), so a card's "url" can
// be told apart from the place the card was fetched from.
bool same_origin(std::string_view a, std::string_view b);

// The card address for an agent's base URL.
std::string agent_card_url(std::string_view base_url);

// Discovers the configured agents one after the other; the (configured name, card) pairs of
// those that answered, in list order. Failures are logged, never returned.
boost::asio::awaitable<std::vector<std::pair<std::string, AgentCard>>> discover_external_agents(
    std::vector<types::ExternalAgent> agents, A2aClientTimeouts timeouts = {});

}  // namespace kestovan::runtime::a2a
