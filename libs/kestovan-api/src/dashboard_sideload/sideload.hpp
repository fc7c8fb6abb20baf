#pragma once
// The sideloaded dashboard's status for the page (which source is in use, which bundle is
// installed, whether one waits for a reload) and the acknowledgement that removes the
// pending-reload marker once the page has reloaded.

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::dashboard_sideload {

boost::asio::awaitable<Response> sideload_status(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> sideload_reload_ack(AppStatePtr state, Request& req);

}  // namespace kestovan::api::dashboard_sideload
