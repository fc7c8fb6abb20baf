#pragma once
// The host and port of an http(s) URL, parsed the way browsers and the URL standard do (IPv4
// numbers in any base and short forms, IPv6 literals, internationalised names), so a guard
// judges the host that a request would really reach.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::web {

struct UrlAuthority {
  // Lower-case ASCII domain, dotted IPv4, or compressed IPv6 in brackets.
  std::string host;
  std::optional<std::uint16_t> port;
};

// Nothing when the URL has no valid host (or no valid port). Takes "http://" / "https://" URLs.
std::optional<UrlAuthority> parse_url_authority(std::string_view url);

}  // namespace kestovan::runtime::web
