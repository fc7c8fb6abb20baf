#include "server/json_body.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/value.hpp"

namespace kestovan::api {

namespace asio = boost::asio;

namespace {

bool json_content_type(const Request& req) {
  const std::string* ct = req.headers.find("content-type");
  if (!ct) return false;
  auto mime = base::ascii_lower(base::ascii_trim(std::string_view(*ct).substr(0, ct->find(';'))));
  return mime == "application/json" || (mime.starts_with("application/") && mime.ends_with("+json"));
}

// The first key that an object of the document holds twice.
std::optional<std::string> duplicate_key(const base::Value& v) {
  if (v.is_map()) {
    std::vector<std::string_view> keys;
    keys.reserve(v.entries.size());
    for (const auto& [k, child] : v.entries) {
      keys.emplace_back(k.text);
      if (auto inner = duplicate_key(child)) return inner;
    }
    std::sort(keys.begin(), keys.end());
    if (auto it = std::adjacent_find(keys.begin(), keys.end()); it != keys.end()) return std::string(*it);
  } else if (v.is_array()) {
    for (const auto& item : v.items)
      if (auto inner = duplicate_key(item)) return inner;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, Response>> read_json_body(Request& req, BodyShape shape) {
  if (!json_content_type(req))
    co_return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  auto body = co_await read_body(req);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto parsed = base::parse_json(*body);
  if (!parsed)
    co_return std::unexpected(
        Response::text(400, "Failed to parse the request body as JSON: " + parsed.error().to_string()));
  if (auto key = duplicate_key(*parsed)) {
    // A record cannot take a field twice (the "wrong shape" answer); a document of any
    // shape is refused as unreadable, so no reader has to guess which value counts.
    if (shape == BodyShape::Record)
      co_return std::unexpected(Response::text(
          422, "Failed to deserialize the JSON body into the target type: duplicate field `" + *key + "`"));
    co_return std::unexpected(Response::text(400, "Failed to parse the request body as JSON: duplicate key"));
  }
  auto json = base::to_json_value(*parsed);
  if (!json)
    co_return std::unexpected(Response::text(400, "Failed to parse the request body as JSON: " + json.error()));
  co_return std::move(*json);
}

}  // namespace kestovan::api
