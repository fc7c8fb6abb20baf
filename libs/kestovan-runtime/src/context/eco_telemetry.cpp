// Adaptive eco bookkeeping after a turn: the counterfactual receipt and the in-memory tallies.

#include <limits>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/sharded_map.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/context/eco_mode.hpp"

namespace kestovan::runtime::context {

namespace pc = plix::compression;

namespace eco_counterfactual {

namespace {
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void fill_balanced(types::EcoCounterfactualReceipt& r, std::string_view text, const pc::Compressed& applied) {
  const auto balanced = pc::compress_with_metrics(text, pc::EfficientMode::Balanced);
  r.balanced_compressed_tokens_est = balanced.compressed_tokens_est;
  r.aggressive_extra_tokens_saved_vs_balanced = sat_sub(balanced.compressed_tokens_est, applied.compressed_tokens);
}

std::int64_t clamp_signed(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}
}  // namespace

std::optional<types::EcoCounterfactualReceipt> build_eco_counterfactual_receipt(
    std::string_view text, pc::EfficientMode applied_mode, const pc::Compressed& applied,
    std::uint8_t applied_savings_pct, const std::optional<types::AdaptiveEcoTurnSnapshot>& snapshot) {
  if (applied_mode == pc::EfficientMode::Off && !snapshot) return std::nullopt;

  types::EcoCounterfactualReceipt r;
  r.applied_mode = std::string(pc::efficient_mode::as_str(applied_mode));
  r.original_tokens_est = applied.original_tokens;
  r.applied_compressed_tokens_est = applied.compressed_tokens;
  r.vs_off_tokens_saved = sat_sub(applied.original_tokens, applied.compressed_tokens);
  r.vs_off_savings_pct = applied_savings_pct;

  if (snapshot) {
    const std::string e = eco_mode_resolver::normalize_efficient_mode(snapshot->effective_mode);
    const std::string rec = eco_mode_resolver::normalize_efficient_mode(snapshot->recommended_mode);
    if (rec != e) {
      const auto run = pc::compress_with_metrics(text, pc::efficient_mode::parse_config(snapshot->recommended_mode));
      r.recommended_mode = snapshot->recommended_mode;
      r.recommended_compressed_tokens_est = run.compressed_tokens_est;
      const std::uint64_t saved = sat_sub(run.original_tokens_est, run.compressed_tokens_est);
      r.tokens_saved_delta_recommended_minus_applied = clamp_signed(saved) - clamp_signed(r.vs_off_tokens_saved);
    }
    if (e == "aggressive") fill_balanced(r, text, applied);
  } else if (applied_mode == pc::EfficientMode::Aggressive) {
    fill_balanced(r, text, applied);
  }
  return r;
}

}  // namespace eco_counterfactual

namespace eco_telemetry {

namespace {

using StatsMap = base::ShardedMap<std::string, CompressionStats>;

StatsMap& mode_map() {
  static StatsMap m;
  return m;
}

StatsMap& agent_mode_map() {
  static StatsMap m;
  return m;
}

void add(std::uint64_t& counter, std::uint64_t v) {
  counter =
      counter > std::numeric_limits<std::uint64_t>::max() - v ? std::numeric_limits<std::uint64_t>::max() : counter + v;
}

void update(StatsMap& map, const std::string& key, std::uint64_t in_tok, std::uint64_t out_tok, std::uint8_t pct) {
  map.upsert(key, [&](CompressionStats& s) {
    add(s.turns, 1);
    if (pct != 0) add(s.compressed_turns, 1);
    add(s.original_tokens_est, in_tok);
    add(s.compressed_tokens_est, out_tok);
    if (s.history.size() > kHistoryCapacity - 1) s.history.pop_front();
    s.history.push_back(pct);
  });
}

std::string mode_key(std::string_view mode) {
  std::string key = base::ascii_lower(base::utf8::trim(mode));
  return key.empty() ? "off" : key;
}

}  // namespace

void record_turn(std::string_view agent_id, std::string_view mode, std::string_view input, std::string_view compressed,
                 std::uint8_t savings_pct) {
  const std::string key = mode_key(mode);
  const auto in_tok = pc::estimate_tokens(input);
  const auto out_tok = pc::estimate_tokens(compressed);
  update(mode_map(), key, in_tok, out_tok, savings_pct);
  update(agent_mode_map(), std::string(agent_id) + "::" + key, in_tok, out_tok, savings_pct);
}

std::optional<CompressionStats> mode_totals(std::string_view key) { return mode_map().get(std::string(key)); }

std::optional<CompressionStats> agent_mode_totals(std::string_view key) {
  return agent_mode_map().get(std::string(key));
}

}  // namespace eco_telemetry

}  // namespace kestovan::runtime::context
