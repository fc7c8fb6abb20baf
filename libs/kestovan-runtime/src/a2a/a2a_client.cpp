#include "kestovan/runtime/a2a/a2a_client.hpp"

#include <fmt/core.h>

#include "runtime_log.hpp"

namespace kestovan::runtime::a2a {

namespace {
base::HttpClient build_http_client(const A2aClientTimeouts& timeouts) {
  auto client = base::HttpClient::create({
      .user_agent = std::string(kA2aUserAgent),
      .connect_timeout = timeouts.connect,
      .request_timeout = timeouts.request,
  });
  return client ? std::move(*client) : base::HttpClient();
}
}  // namespace

A2aClient::A2aClient(A2aClientTimeouts timeouts) : http_(build_http_client(timeouts)) {}

std::string agent_card_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}{}", base_url, kAgentCardPath);
}

boost::asio::awaitable<std::expected<AgentCard, std::string>> A2aClient::discover(std::string base_url) const {
  const std::string url = agent_card_url(base_url);
  log()->debug("Discovering A2A agent url={}", url);
  base::HttpRequest request = base::HttpRequest::get(url);
  request.header("User-Agent", std::string(kA2aUserAgent));
  auto response = co_await http_.send(std::move(request));
  if (!response) co_return std::unexpected(fmt::format("A2A discovery failed: {}", response.error().message));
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
