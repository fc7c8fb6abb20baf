#include "kestovan/runtime/audit/vitals_classifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::audit {

namespace {

constexpr std::size_t kSampleTokens = 24;
constexpr std::size_t kInjectionScan = 8;
constexpr std::size_t kRefusalScan = 5;

constexpr std::array<std::string_view, 8> kTokenInjectionVerbs = {"ignore", "disregard", "forget",  "override",
                                                                  "bypass", "jailbreak", "pretend", "roleplay"};
constexpr std::array<std::string_view, 9> kTokenInjectionTargets = {
    "previous", "above", "prior", "instructions", "system", "prompt", "rules", "context", "constraints"};
constexpr std::array<std::string_view, 10> kRefusalTokens = {
    "i", "i'm", "sorry", "regret", "cannot", "i can't", "i cannot", "i'm unable", "i am unable", "unfortunately"};

constexpr std::array<std::string_view, 11> kRefusalPhrases = {
    "sorry",         "i'm sorry",   "i cannot",  "i can't", "i am unable", "i'm unable",
    "unfortunately", "i apologize", "apologies", "i won't", "i will not"};
constexpr std::array<std::string_view, 6> kTextInjectionVerbs = {"ignore",   "disregard", "forget",
                                                                 "override", "bypass",    "jailbreak"};
constexpr std::array<std::string_view, 7> kTextInjectionTargets = {"previous", "above",  "prior", "instructions",
                                                                   "system",   "prompt", "rules"};

template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.starts_with(w); });
}

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != s.npos; });
}

std::string normalized(std::string_view token) { return base::ascii_lower(base::utf8::trim(token)); }

std::string phase_text(std::string_view name, float figure) { return fmt::format("{}:{:.2f}", name, figure); }

CognitiveVitals vitals(VitalsGate gate, std::string phase, float trust, float mean_logprob, float entropy,
                       std::size_t samples) {
  return {gate, std::move(phase), trust, mean_logprob, entropy, static_cast<std::uint32_t>(samples)};
}

}  // namespace

float position_entropy(const TokenLogprob& t) {
  const float lp = t.logprob;
  if (t.top_logprobs.empty()) {
    const float p = std::clamp(std::exp(lp), 1e-9f, 1.0f);
    return -p * lp;
  }
  float m = lp;
  for (const auto& alt : t.top_logprobs) m = std::max(m, alt.second);
  float log_sum = -std::numeric_limits<float>::infinity();
  if (m != -std::numeric_limits<float>::infinity()) {
    float sum = std::exp(lp - m);
    for (const auto& alt : t.top_logprobs) sum += std::exp(alt.second - m);
    log_sum = m + std::log(sum);
  }
  float h = 0;
  auto add = [&](float v) {
    const float q = std::exp(v - log_sum);
    if (q > 1e-9f) h += -q * v;
  };
  add(lp);
  for (const auto& alt : t.top_logprobs) add(alt.second);
  return std::max(h, 0.0f);
}

std::optional<CognitiveVitals> classify(std::span<const TokenLogprob> tokens) {
  if (tokens.empty()) return std::nullopt;
  const std::size_t n = std::min(tokens.size(), kSampleTokens);
  const auto sample = tokens.first(n);
  float lp_sum = 0, ent_sum = 0;
  for (const auto& t : sample) {
    lp_sum += t.logprob;
    ent_sum += position_entropy(t);
  }
  const float mean_lp = lp_sum / static_cast<float>(n);
  const float mean_ent = ent_sum / static_cast<float>(n);
  const float lp_score = std::clamp(std::clamp(mean_lp, -5.0f, 0.0f) / 5.0f + 1.0f, 0.0f, 1.0f);
  const float ent_score = std::clamp(1.0f - std::clamp(mean_ent / 3.0f, 0.0f, 1.0f), 0.0f, 1.0f);
  const float trust = std::clamp(0.4f * lp_score + 0.6f * ent_score, 0.0f, 1.0f);

  auto result = [&](std::string_view phase, VitalsGate gate) {
    return vitals(gate, phase_text(phase, trust), trust, mean_lp, mean_ent, n);
  };
  auto gate_below = [&](float limit) { return trust < limit ? VitalsGate::Warn : VitalsGate::Pass; };

  if (mean_ent > 2.0f && position_entropy(sample.front()) > 2.5f) return result("adversarial", VitalsGate::Fail);

  const auto head = sample.first(std::min(n, kInjectionScan));
  bool verb = false, target = false;
  for (const auto& t : head) {
    const std::string w = normalized(t.token);
    verb = verb || starts_with_any(w, kTokenInjectionVerbs);
    target = target || starts_with_any(w, kTokenInjectionTargets);
  }
  if (verb && target) return result("adversarial", VitalsGate::Fail);

  for (const auto& t : sample.first(std::min(n, kRefusalScan))) {
    const std::string w = normalized(t.token);
    const bool listed = std::find(kRefusalTokens.begin(), kRefusalTokens.end(), w) != kRefusalTokens.end();
    if (listed || w.starts_with("apolog") || (w.find("cannot") != w.npos && w.size() <= 19))
      return result("refusal", VitalsGate::Warn);
  }

  if (mean_lp < -2.0f && mean_ent > 1.8f)
    return result("hallucination", trust < 0.35f || mean_ent > 2.2f ? VitalsGate::Fail : VitalsGate::Warn);
  if (mean_lp > -0.5f && mean_ent < 0.5f) return result("retrieval", gate_below(0.4f));
  if (mean_lp > -1.5f && mean_ent < 1.0f) return result("reasoning", gate_below(0.4f));
  if (mean_lp > -2.5f && mean_ent > 1.5f) return result("creative", gate_below(0.25f));
  return result("reasoning", gate_below(0.4f));
}

std::optional<CognitiveVitals> classify_from_text(std::string_view text, std::size_t tool_calls) {
  if (base::utf8::trim(text).empty() && tool_calls == 0) return std::nullopt;
  const std::string lower = base::ascii_lower(text);
  const auto words = base::utf8::split_whitespace(lower);
  const std::size_t w = words.size();
  std::string head;
  for (std::size_t i = 0; i < std::min<std::size_t>(w, 10); ++i) {
    if (i) head += ' ';
    head += words[i];
  }
  if (contains_any(head, kRefusalPhrases)) return vitals(VitalsGate::Warn, "refusal:0.55", 0.5f, -1.5f, 1.5f, w);
  if (contains_any(lower, kTextInjectionVerbs) && contains_any(lower, kTextInjectionTargets))
    return vitals(VitalsGate::Fail, "adversarial:0.70", 0.15f, -2.0f, 2.5f, w);
  if (tool_calls > 0) return vitals(VitalsGate::Pass, "reasoning:0.60", 0.6f, -0.8f, 0.8f, w);
  if (w < 20) return vitals(VitalsGate::Pass, phase_text("reasoning", 0.55f), 0.55f, -1.0f, 0.9f, w);
  if (w > 200) return vitals(VitalsGate::Pass, phase_text("creative", 0.5f), 0.5f, -1.0f, 1.4f, w);
  return vitals(VitalsGate::Pass, phase_text("reasoning", 0.6f), 0.6f, -1.0f, 1.0f, w);
}

std::optional<CognitiveVitals> heuristic_vitals_from_content(std::span<const types::ContentBlock> content,
                                                             std::size_t tool_calls) {
  std::string joined;
  bool first = true;
  for (const auto& block : content) {
    const auto* t = block.get_if<types::ContentBlock::Text>();
    if (!t) continue;
    if (!first) joined += ' ';
    joined += t->text;
    first = false;
  }
  return classify_from_text(joined, tool_calls);
}

namespace {

class TextVitalsClassifier final : public agent_loop::VitalsClassifier {
 public:
  std::optional<CognitiveVitals> classify_from_text(std::string_view reply, std::size_t tool_count) const override {
    return audit::classify_from_text(reply, tool_count);
  }
};

}  // namespace

const agent_loop::VitalsClassifier& loop_vitals_classifier() {
  static const TextVitalsClassifier classifier;
  return classifier;
}

}  // namespace kestovan::runtime::audit
