#pragma once
// The 32-bit float writers share one step: the double nearest to the float's shortest
// round-trip text, so JSON and TOML show 0.7 where the float holds 0.699999988...

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace kestovan::types::detail {

inline double f32_shortest_as_double(float f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf - 1, f);
  if (res.ec != std::errc()) return static_cast<double>(f);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace kestovan::types::detail
