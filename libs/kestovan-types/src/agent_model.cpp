#include "kestovan/types/agent_model.hpp"

#include <cmath>

#include "kestovan/base/record_forms.hpp"

namespace kestovan::types {

base::Value write_f32_field(const float& f, const base::WriteCtx& ctx) {
  if (ctx.format != base::Format::Toml || !std::isfinite(f)) return base::Codec<float>::write(f, ctx);
  return base::Value::from_double(base::f32_shortest_as_double(f));
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ModelConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::FallbackModel);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ModelRoutingConfig);
