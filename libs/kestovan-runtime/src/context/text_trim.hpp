#pragma once

#include <string_view>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::context {

// The text without its leading Unicode White_Space (utf8::trim cuts both ends).
inline std::string_view trim_leading_whitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!base::utf8::is_whitespace(base::utf8::decode(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

}  // namespace kestovan::runtime::context
