#include "agent_loop/local_endpoint.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>

#include "kestovan/base/ascii.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

bool ipv4_is_local(const std::array<unsigned char, 4>& b) {
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254) || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
}

bool ipv6_is_local(const std::array<unsigned char, 16>& b) {
  bool loopback = true;
  bool unspecified = true;
  for (std::size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) loopback = unspecified = false;
  }
  if (loopback && (b[15] == 1 || (unspecified && b[15] == 0))) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7 unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10 link local
  // An IPv4 address mapped into IPv6 (::ffff:a.b.c.d).
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  return mapped && ipv4_is_local({b[12], b[13], b[14], b[15]});
}

}  // namespace

bool is_local_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return ipv4_is_local(parsed->host_ipv4_address().to_bytes());
    case boost::urls::host_type::ipv6:
      return ipv6_is_local(parsed->host_ipv6_address().to_bytes());
    case boost::urls::host_type::name: {
      std::string host = base::ascii_lower(std::string(parsed->encoded_host().decode()));
      while (!host.empty() && host.back() == '.') host.pop_back();
      return host == "localhost" || host.ends_with(".localhost");
    }
    default:
      return false;
  }
}

}  // namespace kestovan::runtime::agent_loop
