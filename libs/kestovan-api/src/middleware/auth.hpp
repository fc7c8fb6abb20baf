#pragma once
// The authentication middleware's decision, for every request that reaches the router.
//
// Before anything else, the "Host" header must name this server: a loopback name or
// address (localhost, 127.0.0.1, [::1], with any port or none) or the listener's own
// address. Anything else is refused with 403, so a web page whose host name was re-pointed
// at 127.0.0.1 (DNS rebinding) cannot read the API as if it were its own origin.
//
// First, a request that changes state (any method but GET and HEAD) or asks for a
// WebSocket upgrade and carries an "Origin" outside the CORS list is refused with 403: no
// web page can post to the daemon or drive its sockets from another site. Then, tried in
// this order, these admit a request:
//   1. loopback-only exemptions (shutdown, diagnostics, schedules, log streams ...);
//   2. public paths: for every method, and GET-only reads; the GET-only reads other than
//      the A2A card and "/a2a/" are public to loopback clients only;
//   3. open mode: no key and no dashboard login, for loopback clients only;
//   4. the API key as "Bearer" token, "x-api-key" header or "token" query parameter;
//   5. with dashboard login on, a valid "duskwell_session" cookie.
// Everything else gets 401.

#include <string>
#include <string_view>
#include <vector>

#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

struct AuthState {
  std::string api_key;                       // trimmed; empty: none configured
  std::string session_secret;                // signs and checks dashboard session tokens
  bool auth_enabled = false;                 // dashboard user-name and password login
  std::vector<std::string> allowed_origins;  // the CORS list
  SocketAddress listen_addr;                 // the listener's bound address
};

// Whether the request's one "Host" header names this server (see above).
bool host_allowed(const AuthState& state, const Request& req);
Response forbidden_host_reply(const AuthState& state, const Request& req);

// Whether the request carries `key` (trimmed, not empty) as a header or query credential.
bool request_carries_api_key(std::string_view key, const Request& req);

// IPv4 127.0.0.0/8 or exactly ::1; an IPv4 address in IPv6 form is not loopback, and a
// request without a peer is not from a loopback client.
bool connect_info_is_loopback(const Request& req);

enum class AuthVerdict { Admit, Unauthorized, ForbiddenOrigin };

struct AuthDecision {
  AuthVerdict verdict = AuthVerdict::Unauthorized;
  // A key was sent ("Bearer" authorization of any form, "x-api-key" or a "token" query
  // parameter), readable or not; chooses the 401 texts.
  bool credential_present = false;
};

AuthDecision decide_auth(const AuthState& state, const Request& req);

// The 401 reply with the request's own path and id.
Response unauthorized_reply(const Request& req, bool credential_present);
Response forbidden_origin_reply(const Request& req);

}  // namespace kestovan::api
