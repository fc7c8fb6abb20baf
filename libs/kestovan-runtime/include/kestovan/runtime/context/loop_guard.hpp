#pragma once
// Watches one turn's tool calls: warns about and refuses identical calls, calls whose
// result never changes, ping-pong cycles, and too many calls in all.

#include <cstdint>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kestovan::runtime::context {

struct LoopGuardConfig {
  std::uint32_t warn_threshold = 3;
  std::uint32_t block_threshold = 5;
  std::uint32_t global_circuit_breaker = 30;
  std::uint32_t poll_multiplier = 3;
  std::uint32_t outcome_warn_threshold = 2;
  std::uint32_t outcome_block_threshold = 3;
  std::uint32_t ping_pong_min_repeats = 3;
  std::uint32_t max_warnings_per_call = 3;
};

struct LoopGuardVerdict {
  enum class Kind : std::uint8_t { Allow, Warn, Block, CircuitBreak };
  Kind kind = Kind::Allow;
  std::string message;
  friend bool operator==(const LoopGuardVerdict&, const LoopGuardVerdict&) = default;
};

class LoopGuard {
 public:
  explicit LoopGuard(LoopGuardConfig config = {}) : config_(config) {}
  static LoopGuard make(LoopGuardConfig config) { return LoopGuard(config); }

  LoopGuardVerdict check(std::string_view tool_name, const nlohmann::json& input);
  std::optional<std::string> record_outcome(std::string_view tool_name, const nlohmann::json& input,
                                            std::string_view result);
  static std::string compute_hash(std::string_view tool_name, const nlohmann::json& input);

  std::uint32_t total_calls() const { return total_calls_; }
  std::uint32_t blocked_calls() const { return blocked_calls_; }

 private:
  std::string tool_of(const std::string& hash) const;
  LoopGuardVerdict detect_ping_pong_impl(const std::string& hash);

  LoopGuardConfig config_;
  std::unordered_map<std::string, std::uint32_t> call_counts_;
  std::unordered_map<std::string, std::uint32_t> outcome_counts_;
  std::unordered_set<std::string> blocked_outcomes_;
  std::deque<std::string> recent_calls_;
  std::unordered_map<std::string, std::uint32_t> warnings_issued_;
  std::unordered_map<std::string, std::string> hash_to_tool_;
  // The call checked last and its hash: its outcome, recorded next, reuses the hash.
  std::string last_call_;
  std::string last_hash_;
  std::uint32_t total_calls_ = 0;
  std::uint32_t blocked_calls_ = 0;
};

// The last underlying tool failure of a turn, turned into the reply when the guard stops it.
struct LoopBlockMemo {
  std::optional<std::string> last_tool;
  std::optional<std::string> last_error;

  void observe(std::string_view tool_name, std::string_view text, bool is_error);
  std::string render_summary(std::uint32_t count) const;
};

inline constexpr std::string_view kLoopGuardMarker = "\n\n[LOOP GUARD]";

std::optional<std::string> extract_underlying_error(std::string_view text);
bool is_loop_guard_hard_stop_content(std::string_view text);

}  // namespace kestovan::runtime::context
