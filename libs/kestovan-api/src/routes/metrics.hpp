#pragma once
// GET /api/metrics: the daemon's counters in the Prometheus text format 0.0.4.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

namespace routes {
boost::asio::awaitable<Response> prometheus_metrics(AppStatePtr state, Request& req);
}  // namespace routes

// The whole document.
std::string render_metrics(AppState& state);

// A label value with backslash, double quote and line feed escaped.
std::string prometheus_label_escape(std::string_view value);

}  // namespace kestovan::api
