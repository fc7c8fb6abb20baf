#pragma once
// The JSON-RPC peer under an MCP connection: a stdio child's pipes or a streamable HTTP
// endpoint. Requests run side by side; each reply is matched to its request by id.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kestovan/runtime/mcp/mcp.hpp"

namespace kestovan::runtime::mcp {

struct PeerError {
  bool timed_out = false;
  std::string text;
};

class McpPeer {
 public:
  virtual ~McpPeer() = default;
  // The reply's "result", or the error (a JSON-RPC error, the transport's, or the time limit).
  virtual boost::asio::awaitable<std::expected<nlohmann::json, PeerError>> request(
      std::string method, nlohmann::json params, std::chrono::milliseconds timeout) = 0;
  virtual boost::asio::awaitable<void> notify(std::string method, nlohmann::json params) = 0;
};

// Starts the child (launch rules of stdio servers); the error texts are the user's.
std::expected<std::shared_ptr<McpPeer>, std::string> start_stdio_peer(const McpServerConfig& config,
                                                                      const StdioTransport& transport);
std::shared_ptr<McpPeer> make_http_peer(std::string url, std::vector<std::pair<std::string, std::string>> headers);

// The client handshake: initialize, then the initialized notification.
boost::asio::awaitable<std::expected<void, PeerError>> initialize_peer(McpPeer& peer,
                                                                       std::chrono::milliseconds timeout);

// The text of a JSON-RPC error object.
std::string rpc_error_text(const nlohmann::json& error);

}  // namespace kestovan::runtime::mcp
