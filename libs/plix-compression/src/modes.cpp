// Mode parsing, the preservation score, project profiles and the content recommendation.

#include <algorithm>
#include <array>
#include <unordered_set>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "plix/compression/compression.hpp"
#include "text_util.hpp"

namespace plix::compression {

namespace utf8 = kestovan::base::utf8;
using detail::contains;
using kestovan::base::ascii_lower;

namespace efficient_mode {

EfficientMode parse_config(std::string_view text) {
  const std::string lower = utf8::to_lower(text);
  if (lower == "aggressive") return EfficientMode::Aggressive;
  if (lower == "balanced" || lower == "adaptive") return EfficientMode::Balanced;
  return EfficientMode::Off;
}

EfficientMode parse_natural_language(std::string_view text) {
  struct Phrase {
    std::string_view text;
    EfficientMode mode;
  };
  // Order matters: the first phrase found decides, so the Off phrases win.
  static constexpr std::array<Phrase, 16> kPhrases = {{
      {"disable compression", EfficientMode::Off},
      {"no compression", EfficientMode::Off},
      {"compression off", EfficientMode::Off},
      {"eco off", EfficientMode::Off},
      {"turn off eco", EfficientMode::Off},
      {"off mode", EfficientMode::Off},
      {"aggressive", EfficientMode::Aggressive},
      {"max savings", EfficientMode::Aggressive},
      {"highest savings", EfficientMode::Aggressive},
      {"ultra eco", EfficientMode::Aggressive},
      {"eco aggressive", EfficientMode::Aggressive},
      {"balanced", EfficientMode::Balanced},
      {"default eco", EfficientMode::Balanced},
      {"eco balanced", EfficientMode::Balanced},
      {"enable eco", EfficientMode::Balanced},
      {"compression on", EfficientMode::Balanced},
  }};
  const std::string lower = ascii_lower(text);
  for (const auto& p : kPhrases)
    if (contains(lower, p.text)) return p.mode;
  return parse_config(lower);
}

std::string_view as_str(EfficientMode mode) {
  const std::string_view text = kestovan::base::enum_to_string(mode);
  return text.empty() ? "off" : text;
}

std::string_view debug_name(EfficientMode mode) {
  switch (mode) {
    case EfficientMode::Balanced:
      return "Balanced";
    case EfficientMode::Aggressive:
      return "Aggressive";
    case EfficientMode::Off:
      break;
  }
  return "Off";
}

}  // namespace efficient_mode

namespace {

std::unordered_set<std::string> terms_of(std::string_view text) {
  std::unordered_set<std::string> terms;
  std::string current;
  auto flush = [&] {
    if (current.size() >= 4) terms.insert(ascii_lower(current));
    current.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t cp = utf8::decode(text, pos);
    if (cp == U'_' || cp == U'-' || utf8::is_alphanumeric(cp))
      current.append(text.substr(at, pos - at));
    else
      flush();
  }
  flush();
  return terms;
}

}  // namespace

float estimate_semantic_preservation_score(std::string_view input, std::string_view compressed) {
  const auto in_terms = terms_of(input);
  if (in_terms.empty()) return 1.0f;
  const auto out_terms = terms_of(compressed);
  std::size_t kept = 0;
  for (const auto& t : in_terms)
    if (out_terms.contains(t)) ++kept;
  return std::min(1.0f, static_cast<float>(kept) / static_cast<float>(in_terms.size()));
}

namespace profiles {

std::string_view suggest_profile_id_for_project(std::string_view project_id) {
  const std::string lower = ascii_lower(project_id);
  for (std::string_view p : {"prod", "customer", "staging", "release"})
    if (contains(lower, p)) return "quality_preserve";
  // Plain substring tests: "ci" also matches inside words such as "decision".
  for (std::string_view p : {"batch", "ci", "cron", "scaled"})
    if (contains(lower, p)) return "cost_sensitive";
  return "default";
}

}  // namespace profiles

namespace adaptive {

AdaptiveRecommendation recommend_mode_for_content(std::string_view text) {
  const std::size_t len = text.size();
  if (len <= kMinCompressBytes - 1) return {{"below_compression_floor"}, 0.88f, EfficientMode::Off};

  struct Marker {
    std::string_view text;
    double weight;
  };
  static constexpr std::array<Marker, 6> kMarkers = {{
      {"```", 0.08},
      {"http://", 0.04},
      {"https://", 0.04},
      {"::", 0.01},
      {"R ", 0.02},
      {".plix", 0.03},
  }};
  float sum = 0.0f;
  for (const auto& m : kMarkers)
    sum += static_cast<float>(detail::count_occurrences(text, m.text)) * static_cast<float>(m.weight);
  const float density = std::clamp(sum / static_cast<float>(len) * 600.0f, 0.0f, 1.0f);

  if (density > 0.32f) return {{"structured_or_code_heavy"}, 0.72f, EfficientMode::Balanced};
  if (len < 1680) return {{"general_prompt"}, 0.62f, EfficientMode::Balanced};
  return {{"long_prose_budget_pressure"}, 0.58f, EfficientMode::Aggressive};
}

}  // namespace adaptive

}  // namespace plix::compression
