#pragma once
// Dashboard login: POST /api/auth/login checks the configured user name and Argon2 password
// hash and sets the session cookie; POST /api/auth/logout clears it; GET /api/auth/check
// tells the page whether its cookie is valid.

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> auth_login(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> auth_logout(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> auth_check(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
