#pragma once
// Small text helpers of the detectors.

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace tessik::provider_api::detail {

inline bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

inline bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  for (auto p : phrases)
    if (contains(text, p)) return true;
  return false;
}

// The variable's value when set and valid UTF-8; read at every call.
inline std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !kestovan::base::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// "1", "on", "yes" or "true" after trimming, in any letter case.
inline bool env_switch_on(const char* name) {
  auto v = env_text(name);
  if (!v) return false;
  const std::string word = kestovan::base::ascii_lower(kestovan::base::utf8::trim(*v));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

// ASCII punctuation trimmed from both ends.
inline std::string_view trim_ascii_punctuation(std::string_view s) {
  auto punct = [](char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
  };
  while (!s.empty() && punct(s.front())) s.remove_prefix(1);
  while (!s.empty() && punct(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tessik::provider_api::detail
