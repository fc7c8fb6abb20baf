#pragma once
// Small pieces the messaging and session routes share.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/api/routes/api_error.hpp"
#include "kestovan/api/server/http.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/types/agent_id.hpp"
#include "server/json_body.hpp"

namespace kestovan::api::routes {

// The namespace of the key-value routes and the editor context, whatever agent the path names.
inline const types::AgentId kSharedMemoryAgent =
    types::AgentId(base::Uuid(std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

// A path parameter's text ("" when absent).
inline std::string path_param(const Request& req, std::string_view name) {
  const std::string* p = req.param(name);
  return p ? *p : std::string();
}

// The last value of a query parameter, percent-decoded ("+" stays as it is), or nothing.
std::optional<std::string> query_value(const Request& req, std::string_view name);

// "+7" and "7" read as 7; anything else (empty, a sign alone, "-5", letters, overflow) as nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

inline Response json_reply(unsigned status, const nlohmann::json& body) {
  return Response::json(status, base::compact_json(body));
}

// 400 "Invalid agent ID" with the route's hint.
inline Response invalid_agent_id(const Request& req, std::string_view path, std::optional<std::string_view> hint) {
  return api_json_error(400, req.request_id_or(), path, "Invalid agent ID", "Agent id must be a valid UUID.", hint);
}

inline constexpr std::string_view kListIdsHint = "Use GET /api/agents to list ids.";

// The 404 of a well-formed id that no agent has.
inline Response agent_not_found(std::string_view request_id, std::string_view path, const std::string& raw_id,
                                std::optional<std::string_view> hint = std::nullopt) {
  return api_json_error(404, request_id, path, "Agent not found", "No agent registered for id " + raw_id + ".", hint);
}

// The JSON body decoded as a record; the framework's plain-text refusal otherwise (422 for
// a body of the wrong shape).
template <class T>
boost::asio::awaitable<std::expected<T, Response>> read_record_body(Request& req) {
  auto json = co_await read_json_body(req, BodyShape::Record);
  if (!json) co_return std::unexpected(std::move(json.error()));
  auto decoded = base::from_json_value<T>(*json);
  if (!decoded)
    co_return std::unexpected(Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + decoded.error().to_string()));
  co_return std::move(*decoded);
}

}  // namespace kestovan::api::routes
