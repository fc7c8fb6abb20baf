#include "kestovan/types/agent_model.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace kestovan::types {

base::Value write_f32_field(const float& f, const base::WriteCtx& ctx) {
  if (ctx.format != base::Format::Toml || !std::isfinite(f)) return base::Codec<float>::write(f, ctx);
  // fmt prints a float as the shortest text that reads back to the same float.
  std::string shortest = fmt::format("{}", f);
  return base::Value::from_double(std::strtod(shortest.c_str(), nullptr));
}

}  // namespace kestovan::types
