#include "kestovan/channels/adapters/endpoint.hpp"

#include "kestovan/base/ascii.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::channels {

namespace {

struct Origin {
  std::string_view scheme;  // text before "://"; empty when the URL has none
  std::string_view authority;
  std::string_view rest;  // path, query and fragment, from the first '/', '?' or '#'
};

Origin split_origin(std::string_view url) {
  Origin o;
  auto sep = url.find("://");
  if (sep != std::string_view::npos) {
    o.scheme = url.substr(0, sep);
    url.remove_prefix(sep + 3);
  }
  auto end = url.find_first_of("/?#");
  o.authority = url.substr(0, end);
  o.rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  return o;
}

bool is_websocket(std::string_view scheme) {
  return base::ascii_iequals(scheme, "ws") || base::ascii_iequals(scheme, "wss");
}

}  // namespace

std::string endpoint_override_variable(std::string_view key) {
  std::string name = "KESTOVAN_";
  for (char c : key) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  name += "_API_URL";
  return name;
}

std::string platform_endpoint(std::string_view key, std::string_view fixed_url) {
  auto value = types::process_env(endpoint_override_variable(key));
  if (!value) return std::string(fixed_url);
  std::string_view text = base::ascii_trim(*value);
  if (text.empty()) return std::string(fixed_url);
  const Origin over = split_origin(text);
  if (over.authority.empty()) return std::string(fixed_url);
  const Origin fixed = split_origin(fixed_url);
  std::string scheme(over.scheme.empty() ? std::string_view("https") : over.scheme);
  if (is_websocket(fixed.scheme) && !is_websocket(scheme))
    scheme = base::ascii_iequals(scheme, "http") ? "ws" : "wss";
  else if (!is_websocket(fixed.scheme) && is_websocket(scheme))
    scheme = base::ascii_iequals(scheme, "ws") ? "http" : "https";
  // Only the origin is taken: a path in the variable is ignored, as the fixed path stays.
  std::string out = scheme + "://" + std::string(over.authority);
  out += fixed.rest;
  return out;
}

}  // namespace kestovan::channels
