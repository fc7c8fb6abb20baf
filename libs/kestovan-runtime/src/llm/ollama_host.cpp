#include "kestovan/runtime/llm/ollama_host.hpp"

#include <array>
#include <cstdint>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/env.hpp"

namespace kestovan::runtime::llm {

namespace {

std::optional<std::array<unsigned, 4>> parse_ipv4(std::string_view s) {
  std::array<unsigned, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return std::nullopt;
    // Leading zeros are not dotted-decimal.
    if (i - start > 1 && s[start] == '0') return std::nullopt;
    out[part++] = value;
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// The trimmed explicit key when it is usable.
std::optional<std::string> usable_explicit(std::optional<std::string_view> key) {
  if (!key) return std::nullopt;
  auto trimmed = base::utf8::trim(*key);
  if (trimmed.empty() || trimmed == kOllamaLocalPlaceholderKey) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string ollama_root_url(std::string_view base_url) {
  std::string_view s = base::utf8::trim(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  while (s.ends_with("/v1")) s.remove_suffix(3);
  while (s.ends_with("/v1/")) s.remove_suffix(4);
  return std::string(s);
}

std::optional<std::string> host_from_base_url(std::string_view base_url) {
  std::string root = ollama_root_url(base_url);
  if (root.empty()) return std::nullopt;
  std::string_view rest = root;
  if (auto at = rest.find("://"); at != std::string_view::npos) {
    rest = rest.substr(at + 3);
    if (auto next = rest.find("://"); next != std::string_view::npos) rest = rest.substr(0, next);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  // User information ("user:pass@host"): the host is what follows the last "@".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  while (!rest.empty() && (rest.front() == '[' || rest.front() == ']')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '[' || rest.back() == ']')) rest.remove_suffix(1);
  if (auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  std::string host = base::ascii_lower(rest);
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_ollama_cloud_host(std::string_view base_url) {
  if (auto host = host_from_base_url(base_url)) {
    return *host == kOllamaCloudHost || (host->size() > kOllamaCloudHost.size() && host->ends_with(kOllamaCloudHost) &&
                                         (*host)[host->size() - kOllamaCloudHost.size() - 1] == '.');
  }
  return ollama_root_url(base_url).contains(kOllamaCloudHost);
}

bool is_ollama_local_host(std::string_view base_url) {
  std::string root = ollama_root_url(base_url);
  if (root.empty()) return true;
  auto host = host_from_base_url(base_url);
  if (!host) {
    std::string lower = base::ascii_lower(root);
    return lower.contains("localhost") || lower.contains("127.0.0.1") || lower.contains("[::1]") ||
           lower.contains(".local");
  }
  if (*host == "localhost") return true;
  if (host->ends_with(".local")) return true;
  if (auto ip = parse_ipv4(*host)) {
    auto [a, b, c, d] = *ip;
    (void)c;
    (void)d;
    return a == 127 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
  }
  return host->find('.') == std::string::npos;
}

bool is_ollama_provider_id(std::string_view provider) {
  std::string id = base::ascii_lower(base::utf8::trim(provider));
  return id == "ollama" || id == "ollama-cloud" || id == "ollama_cloud";
}

bool is_ollama_cloud_provider_id(std::string_view provider) {
  std::string id = base::ascii_lower(base::utf8::trim(provider));
  return id == "ollama-cloud" || id == "ollama_cloud";
}

std::string resolve_ollama_api_key(std::string_view provider, std::string_view base_url,
                                   std::optional<std::string_view> explicit_key) {
  std::string candidate;
  if (explicit_key && !base::utf8::trim(*explicit_key).empty()) {
    candidate = std::string(base::utf8::trim(*explicit_key));
  } else {
    candidate = env_var("OLLAMA_API_KEY").value_or("");
  }
  if (candidate == kOllamaLocalPlaceholderKey) return {};
  if (is_ollama_cloud_provider_id(provider) || is_ollama_cloud_host(base_url)) return candidate;
  if (is_ollama_local_host(base_url)) return {};
  return usable_explicit(explicit_key).value_or("");
}

}  // namespace kestovan::runtime::llm
