#include "script_url_guard.hpp"

#include "kestovan/base/ascii.hpp"
#include "kestovan/runtime/web/ssrf.hpp"

namespace kestovan::runtime::tools::detail {

std::optional<std::string> url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return base::ascii_lower(rest.substr(1, close - 1));
  }
  return base::ascii_lower(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

bool probe_url_is_local(std::string_view url) {
  auto host = url_host(url);
  return host && is_loopback_host(*host);
}

std::optional<std::string> probe_url_refusal(std::string_view url) {
  if (probe_url_is_local(url)) return std::nullopt;
  if (auto checked = web::check_ssrf(url, {}); !checked) return checked.error();
  return std::nullopt;
}

}  // namespace kestovan::runtime::tools::detail
