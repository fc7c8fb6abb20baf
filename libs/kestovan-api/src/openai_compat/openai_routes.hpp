#pragma once
// POST /v1/chat/completions and GET /v1/models.

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::openai_compat {

boost::asio::awaitable<Response> chat_completions(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> list_models(AppStatePtr state, Request& req);

}  // namespace kestovan::api::openai_compat
