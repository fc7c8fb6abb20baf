#pragma once
// GET /api/metrics: the daemon's counters in the Prometheus text format 0.0.4.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"
#include "kestovan/runtime/audit/planner_metrics.hpp"

namespace kestovan::api {

namespace routes {
boost::asio::awaitable<Response> prometheus_metrics(AppStatePtr state, Request& req);
}  // namespace routes

// The whole document.
std::string render_metrics(AppState& state);

using runtime::audit::planner_metrics::prometheus_label_escape;

}  // namespace kestovan::api
