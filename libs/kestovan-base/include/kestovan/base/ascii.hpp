#pragma once
// ASCII-only case folding, for protocol names, provider ids and markers where Unicode
// case mapping (utf8::to_lower) would be wrong or needlessly slow.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestovan::base {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equality ignoring ASCII letter case (header names, schemes, tokens).
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Space, tab, CR, LF, form feed and vertical tab: the white space of line-based protocols.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

constexpr std::string_view ascii_trim_start(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

constexpr std::string_view ascii_trim_end(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view ascii_trim(std::string_view s) { return ascii_trim_start(ascii_trim_end(s)); }

}  // namespace kestovan::base
