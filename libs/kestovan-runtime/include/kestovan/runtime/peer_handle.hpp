// The services of the kernel that the peer wire protocol calls: listing the local agents to
// a peer and handing a peer's message to one of them. The runtime declares it; the kernel
// implements it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::runtime {

// A local agent as a peer sees it.
struct RemoteAgentInfo {
  std::string id;  // hyphenated UUID
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> tools;
  std::string state;

  friend bool operator==(const RemoteAgentInfo&, const RemoteAgentInfo&) = default;
};

class PeerHandle {
 public:
  virtual ~PeerHandle() = default;

  virtual std::vector<RemoteAgentInfo> local_agents() = 0;
  // Runs the agent's turn for a message from the named peer `sender`; its reply text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> handle_agent_message(std::string agent,
                                                                                               std::string message,
                                                                                               std::string sender) = 0;
  virtual std::vector<RemoteAgentInfo> discover_agents(std::string_view query) = 0;
  // Whole seconds since the kernel started.
  virtual std::uint64_t uptime_secs() = 0;
};

}  // namespace kestovan::runtime
