#include "kestovan/runtime/a2a/hermes_config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/a2a/a2a_client.hpp"
#include "web/url_host.hpp"

namespace kestovan::runtime::a2a {

namespace {

namespace fs = std::filesystem;

struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<int> port;
};

// scheme "://" [userinfo "@"] host [":" port] [path]; the scheme and host lower-cased.
std::expected<UrlParts, std::string> parse_origin(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(std::string("relative URL without a base"));
  UrlParts u;
  u.scheme = base::ascii_lower(url.substr(0, colon));
  // A scheme starts with a letter, so "127.0.0.1:8080" is a relative URL, not scheme "127.0.0.1".
  if (!std::isalpha(static_cast<unsigned char>(u.scheme[0])))
    return std::unexpected(std::string("relative URL without a base"));
  for (char c : u.scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return std::unexpected(std::string("relative URL without a base"));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return u;
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (!host.empty()) u.host = base::ascii_lower(host);
  if (!port.empty()) {
    int p = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9' || p > 65535) return std::unexpected(std::string("invalid port number"));
      p = p * 10 + (ch - '0');
    }
    if (p > 65535) return std::unexpected(std::string("invalid port number"));
    u.port = p;
  }
  if (!u.host && (u.scheme == "http" || u.scheme == "https")) return std::unexpected(std::string("empty host"));
  // Web URLs name their host as browsers read it (IPv4 in any base or short form, IPv6
  // compressed, international names), so a refused host cannot hide behind another spelling.
  if (u.scheme == "http" || u.scheme == "https") {
    std::string rebuilt = u.scheme + std::string(url.substr(colon));
    auto authority = web::parse_url_authority(rebuilt);
    if (!authority) return std::unexpected(std::string("invalid host"));
    u.host = authority->host;
  }
  return u;
}

std::optional<int> port_or_default(const UrlParts& u) {
  if (u.port) return u.port;
  if (u.scheme == "http") return 80;
  if (u.scheme == "https") return 443;
  return std::nullopt;
}

std::string optional_host(const std::optional<std::string>& h) {
  return h ? fmt::format("Some({})", base::utf8::debug_quoted(*h)) : std::string("None");
}

HermesSendBinding binding_of(std::string_view text) {
  const std::string b = base::ascii_lower(base::utf8::trim(text));
  if (b == "kestovan" || b == "kestovan_jsonrpc" || b == "jsonrpc" || b == "tasks_send")
    return HermesSendBinding::KestovanJsonRpc;
  if (b == "a2a_http" || b == "http" || b == "http+json" || b == "message_send") return HermesSendBinding::A2aHttp;
  return HermesSendBinding::Auto;
}

}  // namespace

std::string_view hermes_binding_name(HermesSendBinding binding) {
  switch (binding) {
    case HermesSendBinding::KestovanJsonRpc:
      return "kestovan_jsonrpc";
    case HermesSendBinding::A2aHttp:
      return "a2a_http";
    case HermesSendBinding::Auto:
      break;
  }
  return "auto";
}

fs::path hermes_root() {
  if (const char* h = std::getenv("HERMES_HOME"); h && base::utf8::is_valid(h) && !base::utf8::trim(h).empty())
    return fs::path(h);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".hermes";
  return fs::path(".hermes");
}

fs::path hermes_a2a_config_path() { return hermes_root() / "a2a.json"; }

std::expected<void, std::string> validate_hermes_base_url(std::string_view base_url) {
  auto u = parse_origin(base_url);
  if (!u) return std::unexpected(fmt::format("invalid base_url: {}", u.error()));
  if (u->scheme != "http" && u->scheme != "https")
    return std::unexpected(std::string("Hermes base_url must use http or https"));
  if (!u->host) return std::unexpected(std::string("Hermes base_url must include a host"));
  const std::string host(base::utf8::trim(*u->host));
  for (std::string_view blocked : {"169.254.169.254", "100.100.100.200", "192.0.0.192", "metadata.google.internal",
                                   "instance-data", "instance-data.ec2.internal"})
    if (host == blocked) return std::unexpected(fmt::format("Hermes base_url host \"{}\" is not allowed", host));
  return {};
}

std::expected<HermesA2aConfig, std::string> load_hermes_a2a_config() {
  const fs::path path = hermes_a2a_config_path();
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || fs::is_directory(path, ec)) {
    const std::string reason = fs::exists(path, ec) ? "cannot be read" : "No such file or directory (os error 2)";
    return std::unexpected(fmt::format(
        "Hermes A2A config not found at {}: {}. Create this file with {{\"base_url\":\"http://127.0.0.1:<port>\"}} "
        "(origin only, no path).",
        path.string(), reason));
  }
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Invalid JSON in {}: {}", path.string(), e.what()));
  }
  auto url = j.is_object() ? j.find("base_url") : j.end();
  if (!j.is_object() || url == j.end() || !url->is_string())
    return std::unexpected(fmt::format("Invalid JSON in {}: missing field `base_url`", path.string()));
  auto binding = j.find("send_binding");
  if (binding != j.end() && !binding->is_string() && !binding->is_null())
    return std::unexpected(fmt::format("Invalid JSON in {}: invalid type for `send_binding`", path.string()));
  HermesA2aConfig cfg;
  cfg.path = path;
  cfg.base_url = std::string(without_trailing_slashes(base::utf8::trim(url->get_ref<const std::string&>())));
  if (cfg.base_url.empty()) return std::unexpected(fmt::format("{}: missing or empty base_url", path.string()));
  if (auto valid = validate_hermes_base_url(cfg.base_url); !valid) return std::unexpected(valid.error());
  if (binding != j.end() && binding->is_string()) cfg.send_binding = binding_of(binding->get_ref<const std::string&>());
  return cfg;
}

std::expected<void, std::string> assert_hermes_rpc_matches_base(std::string_view base_url, std::string_view card_url) {
  auto base = parse_origin(without_trailing_slashes(base_url));
  if (!base) return std::unexpected(fmt::format("invalid hermes base_url: {}", base.error()));
  auto card = parse_origin(base::utf8::trim(card_url));
  if (!card) return std::unexpected(fmt::format("invalid agent card url: {}", card.error()));
  if (card->scheme != base->scheme)
    return std::unexpected(std::string("Agent card url scheme must match Hermes base_url"));
  if (card->host != base->host)
    return std::unexpected(fmt::format("Agent card url host {} must match Hermes base_url host {}",
                                       optional_host(card->host), optional_host(base->host)));
  if (port_or_default(*card) != port_or_default(*base))
    return std::unexpected(std::string("Agent card url port must match Hermes base_url port (same-origin required)"));
  return {};
}

}  // namespace kestovan::runtime::a2a
