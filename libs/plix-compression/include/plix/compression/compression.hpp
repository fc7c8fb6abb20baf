#pragma once
// Prompt compression (eco mode): shrinks a prompt text with cheap text heuristics before it
// goes to a model. No model call, no tokenizer, no I/O; every size is the byte-length
// estimate `bytes / 4 + 1`. Everything here is pure and safe to call from many turns at once.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"

namespace plix::compression {

enum class EfficientMode : std::uint8_t { Off = 0, Balanced = 1, Aggressive = 2 };

namespace efficient_mode {
// Unicode-lower-cased, exact: "aggressive"; "balanced" or "adaptive"; anything else is Off.
EfficientMode parse_config(std::string_view text);
// Reads a mode out of a sentence ("turn off eco", "max savings", ...); Off phrases win.
EfficientMode parse_natural_language(std::string_view text);
// "off", "balanced", "aggressive".
std::string_view as_str(EfficientMode mode);
// "Off", "Balanced", "Aggressive".
std::string_view debug_name(EfficientMode mode);
}  // namespace efficient_mode

// The size estimate every compression figure uses.
constexpr std::uint64_t estimate_tokens(std::string_view text) { return text.size() / 4 + 1; }

// Inputs shorter than this are never compressed.
inline constexpr std::size_t kMinCompressBytes = 316;

struct Compressed {
  std::string text;  // the input itself when nothing was gained
  std::uint64_t original_tokens = 0;
  std::uint64_t compressed_tokens = 0;
  friend bool operator==(const Compressed&, const Compressed&) = default;
};

struct CompressionMetrics {
  Compressed compressed;
  float semantic_preservation_score = 1.0f;
  std::uint64_t original_len = 0;
  std::uint64_t compressed_len = 0;
  std::uint64_t original_tokens_est = 0;
  std::uint64_t compressed_tokens_est = 0;
  std::uint64_t tokens_saved_est = 0;
  std::uint64_t elapsed_ms = 0;
  float savings_ratio_pct = 0.0f;
  EfficientMode mode = EfficientMode::Off;
};

Compressed compress(std::string_view text, EfficientMode mode);
CompressionMetrics compress_with_metrics(std::string_view text, EfficientMode mode);

// Share (0..1) of the input's terms (4+ bytes) still present in the compressed text.
float estimate_semantic_preservation_score(std::string_view input, std::string_view compressed);

// A sentence that compression must never drop in this mode.
bool must_keep(std::string_view sentence, EfficientMode mode);
// Contains a soft keep pattern ("##", " ms", "manifest", ...), in any letter case.
bool soft_match(std::string_view text);

namespace profiles {
// "quality_preserve", "cost_sensitive" or "default", from substrings of the project id.
std::string_view suggest_profile_id_for_project(std::string_view project_id);
}  // namespace profiles

namespace adaptive {
struct AdaptiveRecommendation {
  std::vector<std::string_view> reason_codes;  // always exactly one
  float confidence = 0.0f;
  EfficientMode mode = EfficientMode::Off;
};
AdaptiveRecommendation recommend_mode_for_content(std::string_view text);
}  // namespace adaptive

}  // namespace plix::compression

template <>
struct kestovan::base::EnumNames<plix::compression::EfficientMode> {
  using E = plix::compression::EfficientMode;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Off, "off"},
      {E::Balanced, "balanced"},
      {E::Aggressive, "aggressive"},
  }};
};
