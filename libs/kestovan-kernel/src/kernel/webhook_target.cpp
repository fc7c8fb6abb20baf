#include "webhook_target.hpp"

namespace kestovan::kernel {

std::string webhook_url_for_log(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out = std::string(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
  }
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out += authority;
  if (authority_end == std::string_view::npos) return out;
  rest.remove_prefix(authority_end);
  out += rest.substr(0, rest.find_first_of("?#"));
  return out;
}

}  // namespace kestovan::kernel
