#pragma once
// Which readiness-probe URLs may be requested: a service on this host always; any other host
// only when it passes the private-address check.

#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::tools::detail {

// The URL's host as written (brackets of an IPv6 literal removed), lower-cased; nothing when
// the URL has no "scheme://" authority.
std::optional<std::string> url_host(std::string_view url);

bool is_loopback_host(std::string_view host);

// A service on this host: requested as it stands.
bool probe_url_is_local(std::string_view url);

// Why the probe must not request the URL, or nothing.
std::optional<std::string> probe_url_refusal(std::string_view url);

}  // namespace kestovan::runtime::tools::detail
