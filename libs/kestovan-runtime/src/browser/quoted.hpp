#pragma once
// The quoted form of a text in the browser's answers: double quotes, a backslash before quotes
// and backslashes, \0 \t \r \n, other control characters as \u{hex}.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestovan::runtime::browser {

inline std::string quoted_form(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

}  // namespace kestovan::runtime::browser
