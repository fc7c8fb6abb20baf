#include "routes/route_support.hpp"

#include <charconv>

#include "server/route_table.hpp"

namespace kestovan::api::routes {

std::optional<std::string> query_value(const Request& req, std::string_view name) {
  auto query = req.query();
  if (!query) return std::nullopt;
  std::optional<std::string> found;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (percent_decode(key) == name) found = percent_decode(value);
  }
  return found;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace kestovan::api::routes
