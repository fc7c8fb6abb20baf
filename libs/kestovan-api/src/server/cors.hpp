#pragma once
// The CORS policy: the exact origins a browser page may call the API from, derived from
// the API key and the listener's address, wildcard methods and headers, no credentials.
// Every OPTIONS request is answered here as a preflight.

#include <string>
#include <string_view>
#include <vector>

#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

// `api_key` already trimmed. The order is the policy's own (a repeat is harmless).
std::vector<std::string> cors_allowed_origins(std::string_view api_key, const SocketAddress& listen_addr);

// The preflight answer: 200, empty, with the CORS headers.
Response cors_preflight(const Request& req, const std::vector<std::string>& origins);
// Adds "vary" and, for an allowed origin, "access-control-allow-origin".
void cors_decorate(const Request& req, Response& res, const std::vector<std::string>& origins);

}  // namespace kestovan::api
