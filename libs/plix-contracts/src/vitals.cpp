#include "plix/contracts/vitals.hpp"

#include <cmath>

namespace plix::contracts {

base::DecodeStatus read_finite_f32(const base::Value& v, float& out) {
  float f = 0;
  if (auto r = base::Codec<float>::read(v, f); !r) return r;
  if (!std::isfinite(f)) return std::unexpected(std::move(base::invalid_value(v, "a finite f32")).at(v));
  out = f;
  return {};
}

}  // namespace plix::contracts
