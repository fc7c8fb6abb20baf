#pragma once
// How the configuration reads one environment variable: a value that is not valid UTF-8
// counts as unset, an empty one as set.

#include <cstdlib>
#include <optional>
#include <string>

#include "kestovan/base/utf8.hpp"

namespace kestovan::types::detail {

inline std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!base::utf8::is_valid(s)) return std::nullopt;
  return s;
}

}  // namespace kestovan::types::detail
