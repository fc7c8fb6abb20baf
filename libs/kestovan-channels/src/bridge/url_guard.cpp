#include "url_guard.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

namespace kestovan::channels {

// Until the shared address check is linked in, only hosts the operator named pass.
std::expected<void, std::string> check_fetch_url(const std::string& url, const std::vector<std::string>& allowed_hosts) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("invalid URL");
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::unexpected("unsupported URL scheme");
  const std::string host = parsed->host_address();
  if (std::ranges::find(allowed_hosts, host) != allowed_hosts.end()) return {};
  return std::unexpected("address not allowed: " + host);
}

}  // namespace kestovan::channels
