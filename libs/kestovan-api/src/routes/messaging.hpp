#pragma once
// The message routes: POST /api/agents/{id}/message runs one turn and answers its reply;
// POST /api/agents/{id}/message/stream starts the turn and relays its events as
// server-sent events while it runs.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> send_message(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> send_message_stream(AppStatePtr state, Request& req);

// One SSE frame for a turn event: "event: <name>\ndata: <json>\n\n", or ": skip\n\n".
std::string sse_frame(const runtime::llm::StreamEvent& event);

}  // namespace kestovan::api::routes
