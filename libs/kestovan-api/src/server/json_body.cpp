#include "server/json_body.hpp"

#include <algorithm>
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

bool has_duplicate_keys(const base::Value& v) {
  if (v.is_map()) {
    std::vector<std::string_view> keys;
    keys.reserve(v.entries.size());
    for (const auto& [k, child] : v.entries) {
      keys.emplace_back(k.text);
      if (has_duplicate_keys(child)) return true;
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  } else if (v.is_array()) {
    for (const auto& item : v.items)
      if (has_duplicate_keys(item)) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, Response>> read_json_body(Request& req) {
  if (!json_content_type(req))
    co_return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  auto body = co_await read_body(req);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto parsed = base::parse_json(*body);
  if (!parsed)
    co_return std::unexpected(
        Response::text(400, "Failed to parse the request body as JSON: " + parsed.error().to_string()));
  if (has_duplicate_keys(*parsed))
    co_return std::unexpected(Response::text(400, "Failed to parse the request body as JSON: duplicate key"));
  auto json = base::to_json_value(*parsed);
  if (!json)
    co_return std::unexpected(Response::text(400, "Failed to parse the request body as JSON: " + json.error()));
  co_return std::move(*json);
}

}  // namespace kestovan::api
