#pragma once
// The client side of the agent-to-agent protocol: fetching an outside agent's card.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/a2a/agent_card.hpp"
#include "kestovan/types/config/service_sections.hpp"

namespace kestovan::runtime::a2a {

inline constexpr std::string_view kAgentCardPath = "/.well-known/agent.json";
inline constexpr std::string_view kA2aUserAgent = "Kestovan/0.1 A2A";

struct A2aClientTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds request{std::chrono::seconds(30)};
};

class A2aClient {
 public:
  // A client whose requests give up after the time limits (a client that cannot be built
  // with them falls back to the default one).
  explicit A2aClient(A2aClientTimeouts timeouts = {});

  // The card published below `base_url` (trailing "/" removed, then the well-known path).
  // Errors: "A2A discovery failed: {}", "A2A discovery returned {}" (status and reason),
  // "Invalid Agent Card: {}".
  boost::asio::awaitable<std::expected<AgentCard, std::string>> discover(std::string base_url) const;

 private:
  base::HttpClient http_;
};

// The card address for an agent's base URL.
std::string agent_card_url(std::string_view base_url);

// Discovers the configured agents one after the other; the (configured name, card) pairs of
// those that answered, in list order. Failures are logged, never returned.
boost::asio::awaitable<std::vector<std::pair<std::string, AgentCard>>> discover_external_agents(
    std::vector<types::ExternalAgent> agents, A2aClientTimeouts timeouts = {});

}  // namespace kestovan::runtime::a2a
