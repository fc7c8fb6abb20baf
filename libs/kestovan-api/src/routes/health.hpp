#pragma once
// The liveness, health-detail, status and version routes. Each answers 200 with JSON; a
// degraded database or a failed source shows inside the body. JSON objects built here
// have their keys in ascending byte order at every level.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"
#include "kestovan/base/time.hpp"

namespace kestovan::api {

inline constexpr std::string_view kPackageVersion = "0.8.0";

namespace routes {

boost::asio::awaitable<Response> health(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> health_detail(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> status(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> version(AppStatePtr state, Request& req);

// The status snapshot: configuration summary, one row per agent, integration flags and
// the figures of the other subsystems. Never fails: a failing source has its fallback.
nlohmann::json build_status_json(const AppState& state);

}  // namespace routes

// RFC 3339 in UTC with the offset written "+00:00".
std::string rfc3339_with_offset(const base::Timestamp& t);

// A finite number as a JSON number, anything else as null.
nlohmann::json finite_or_null(double v);

}  // namespace kestovan::api
