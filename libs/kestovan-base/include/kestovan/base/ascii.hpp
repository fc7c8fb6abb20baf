#pragma once
// ASCII-only case folding, for protocol names, provider ids and markers where Unicode
// case mapping (utf8::to_lower) would be wrong or needlessly slow.

#include <string>
#include <string_view>

namespace kestovan::base {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace kestovan::base
