#pragma once
// The frames of Feishu's long connection: every binary WebSocket message is one protocol
// buffers message (seq, log id, service, method, headers, payload ...), written and read by
// hand here. Also the pieces the connection builds on: ping and acknowledgement frames, the
// interval a pong announces, split payloads put back together, and the endpoint answer.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestovan::channels::feishu {

struct WsHeader {
  std::string key;
  std::string value;
  friend bool operator==(const WsHeader&, const WsHeader&) = default;
};

struct WsFrame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;
  std::vector<WsHeader> headers;
  std::optional<std::string> payload_encoding;
  std::optional<std::string> payload_type;
  std::optional<std::string> payload;
  std::optional<std::string> log_id_new;
  friend bool operator==(const WsFrame&, const WsFrame&) = default;
};

inline constexpr std::int32_t kMethodControl = 0;
inline constexpr std::int32_t kMethodData = 1;

std::string encode_frame(const WsFrame& frame);
std::expected<WsFrame, std::string> decode_frame(std::string_view bytes);

std::optional<std::string> ws_header(const std::vector<WsHeader>& headers, std::string_view key);
WsFrame build_ping_frame(std::int32_t service);
WsFrame build_ack_frame(const WsFrame& received, std::uint16_t code);
std::optional<std::uint64_t> parse_pong_interval(const WsFrame& frame);

// Parts of split payloads by message id, one slot per part; an empty slot is still awaited.
// Bounded: past the limits the oldest incomplete payload is forgotten.
class PartBuffer {
 public:
  static constexpr std::size_t kMaxPayloads = 64;
  static constexpr std::size_t kMaxParts = 64;
  static constexpr std::size_t kMaxBytes = 8u << 20;
  std::map<std::string, std::vector<std::string>> entries;
  std::vector<std::string> order;  // message ids, oldest first
  std::size_t bytes = 0;
};
// The complete payload once every part has come; nothing while parts are awaited or when
// the part cannot be placed.
std::optional<std::string> combine_payload(const std::vector<WsHeader>& headers, std::string payload,
                                           PartBuffer& buffer);

struct WsEndpoint {
  std::string url;
  std::uint64_t ping_interval = 30;
};
std::expected<WsEndpoint, std::string> parse_ws_endpoint_response(const nlohmann::json& answer);
std::int32_t parse_service_id(std::string_view url);

}  // namespace kestovan::channels::feishu
