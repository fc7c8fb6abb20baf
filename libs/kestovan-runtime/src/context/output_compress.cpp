#include "kestovan/runtime/context/output_compress.hpp"

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/context/hooks.hpp"
#include "kestovan/runtime/env.hpp"
#include "plix/compression/compression.hpp"

namespace kestovan::runtime::context::assistant_output_compress {

namespace pc = plix::compression;

std::string apply_if_env(std::string text) {
  if (!env_switch_on("PLIX_OUTPUT_COMPRESSION")) return text;
  if (base::utf8::trim(text).empty()) return text;

  pc::EfficientMode mode = pc::EfficientMode::Balanced;
  if (auto raw = env_var("PLIX_OUTPUT_COMPRESSION_MODE")) {
    mode = pc::efficient_mode::parse_natural_language(base::utf8::trim(*raw));
    if (mode == pc::EfficientMode::Off) return text;
  }
  return pc::compress_with_metrics(text, mode).compressed.text;
}

}  // namespace kestovan::runtime::context::assistant_output_compress
