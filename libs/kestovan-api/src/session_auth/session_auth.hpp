#pragma once
// Dashboard login sessions: self-contained signed tokens in the "duskwell_session" cookie.
//
// A token is standard Base64 of "user:expiry:signature", expiry in Unix seconds, signature
// the HMAC-SHA256 of "user:expiry" under the signing secret in lowercase hex. The server
// keeps no session table: a token is valid while its signature checks out under the
// current secret and its expiry has not passed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/api/server/http.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::api {

inline constexpr std::string_view kSessionCookieName = "duskwell_session";
inline constexpr std::string_view kClearedSessionCookie =
    "duskwell_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";

std::int64_t unix_now();

std::string create_session_token(std::string_view username, std::string_view secret, std::uint64_t ttl_hours);
std::string create_session_token(std::string_view username, std::string_view secret, std::uint64_t ttl_hours,
                                 std::int64_t now_unix);
// The user name of a valid token; nothing for a malformed, forged or expired one.
std::optional<std::string> verify_session_token(std::string_view token, std::string_view secret);
std::optional<std::string> verify_session_token(std::string_view token, std::string_view secret, std::int64_t now_unix);

// The "duskwell_session" value of the first cookie header; nothing when there is none.
std::optional<std::string> extract_session_cookie(const Headers& headers);

// The set-cookie value of a fresh login.
std::string session_cookie(std::string_view token, std::uint64_t ttl_hours);

// The key that signs and checks session tokens. With an API key it is the key. With no key
// and dashboard login on, it is the HMAC of the password hash under a random secret kept
// in the data home ("dashboard_session.secret", mode 0600): reading config.toml is not
// enough to forge a token, and a new password still revokes every token. Otherwise empty.
std::string session_signing_secret(const types::KernelConfig& config);

// The password against a PHC-format Argon2 hash ("$argon2id$v=19$m=...,t=...,p=...$salt$hash",
// also argon2i and argon2d); false for any other text. Slow by design: call it off the
// asynchronous workers.
bool verify_password(std::string_view password_hash, std::string_view password);

}  // namespace kestovan::api
