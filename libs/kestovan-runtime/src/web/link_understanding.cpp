#include "kestovan/runtime/web/link_understanding.hpp"

#include <re2/re2.h>

#include <set>

#include "kestovan/base/ascii.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::web {

namespace {

// Everything up to the last character that is not sentence punctuation; ASCII white space and
// the characters that delimit URLs in text end it.
const RE2& url_pattern() {
  static const RE2 re(R"re(https?://[^ \t\n\x0B\f\r<>\[\](){}|\\^`"']+[^ \t\n\x0B\f\r<>\[\](){}|\\^`"'.,;:!?\-)])re");
  return re;
}

std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find("://"));
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  return base::ascii_lower(rest);
}

bool is_private_host(const std::string& host) {
  if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "169.254.169.254") return true;
  if (host.ends_with(".local") || host.ends_with(".internal")) return true;
  if (host.starts_with("10.") || host.starts_with("192.168.")) return true;
  if (host.starts_with("172.")) {
    auto second = std::string_view(host).substr(4);
    second = second.substr(0, second.find('.'));
    if (second.empty() || second.size() > 3 || second.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    int n = std::stoi(std::string(second));
    return n >= 16 && n <= 31;
  }
  return false;
}

}  // namespace

std::vector<std::string> extract_urls(std::string_view text, std::size_t limit) {
  std::vector<std::string> urls;
  std::set<std::string, std::less<>> seen;
  const RE2& re = url_pattern();
  re2::StringPiece whole;
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &whole, 1)) {
    std::string url(whole.data(), whole.size());
    pos = static_cast<std::size_t>(whole.data() - text.data()) + whole.size();
    if (!seen.insert(url).second) continue;
    if (is_private_host(host_of(url))) {
      log()->warn("Rejected private/SSRF URL: {}", url);
      continue;
    }
    urls.push_back(std::move(url));
    if (urls.size() >= limit) break;
  }
  return urls;
}

std::optional<std::string> build_link_context(std::string_view message, const types::LinkConfig& config) {
  if (!config.enabled) return std::nullopt;
  auto urls = extract_urls(message, config.max_links);
  if (urls.empty()) return std::nullopt;
  std::string block = "\n\n[Link Context - URLs detected in message]\n";
  for (const auto& u : urls) block += "- " + u + "\n";
  block += "Use web_fetch to retrieve content from these URLs if relevant to the user's request.\n";
  return block;
}

}  // namespace kestovan::runtime::web
