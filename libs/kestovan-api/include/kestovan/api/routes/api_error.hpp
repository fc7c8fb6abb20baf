#pragma once
// The common error reply of the HTTP API: a status and a compact JSON object of strings,
// members in byte order of their names: "detail" (always, also when empty), "error",
// "hint" (only when given), "path" (the route pattern in ":name" form), "request_id".

#include <optional>
#include <string>
#include <string_view>

#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

Response api_json_error(unsigned status, std::string_view request_id, std::string_view path, std::string_view error,
                        std::string detail, std::optional<std::string_view> hint = std::nullopt);

// The same body as text, for layers that write their own replies with the request's path.
std::string api_error_body(std::string_view request_id, std::string_view path, std::string_view error,
                           std::string_view detail, std::optional<std::string_view> hint);

// A route pattern with every parameter written ":name" ("/api/agents/{id}" -> "/api/agents/:id",
// "/api/models/{*id}" -> "/api/models/:id").
std::string colon_path(std::string_view pattern);

}  // namespace kestovan::api
