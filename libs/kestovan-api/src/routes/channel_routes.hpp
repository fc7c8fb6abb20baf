#pragma once
// The channel, WhatsApp QR, binding, comms and device pairing routes.

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

using RouteTask = boost::asio::awaitable<Response>;

RouteTask list_channels(AppStatePtr state, Request& req);
RouteTask configure_channel(AppStatePtr state, Request& req);
RouteTask remove_channel(AppStatePtr state, Request& req);
RouteTask test_channel(AppStatePtr state, Request& req);
RouteTask reload_channels(AppStatePtr state, Request& req);
RouteTask whatsapp_qr_start(AppStatePtr state, Request& req);
RouteTask whatsapp_qr_status(AppStatePtr state, Request& req);

RouteTask list_bindings(AppStatePtr state, Request& req);
RouteTask add_binding(AppStatePtr state, Request& req);
RouteTask remove_binding(AppStatePtr state, Request& req);

RouteTask comms_topology(AppStatePtr state, Request& req);
RouteTask comms_events(AppStatePtr state, Request& req);
RouteTask comms_events_stream(AppStatePtr state, Request& req);
RouteTask comms_send(AppStatePtr state, Request& req);
RouteTask comms_task(AppStatePtr state, Request& req);

RouteTask pairing_request(AppStatePtr state, Request& req);
RouteTask pairing_complete(AppStatePtr state, Request& req);
RouteTask pairing_devices(AppStatePtr state, Request& req);
RouteTask pairing_remove_device(AppStatePtr state, Request& req);
RouteTask pairing_notify(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
