#pragma once
// The browser-hardening headers every response carries, and the request id that every
// request gets before any inner layer can refuse it.

#include <cstdint>
#include <string>

#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

// Writes the fixed headers. A Content-Security-Policy or Cache-Control that the handler
// set is kept (the dashboard page's nonce policy, the assets' caching); every other reply
// gets the defaults.
void apply_security_headers(Response& res);

// A fresh request id: a random version-4 UUID, lowercase hyphenated.
std::string new_request_id();

// Whole milliseconds of a duration in nanoseconds, fraction dropped.
std::uint64_t latency_ms(std::uint64_t nanos);

}  // namespace kestovan::api
