#include "kestovan/runtime/context/loop_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::context {

namespace {

namespace u8 = base::utf8;

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (hay.find(n) != std::string_view::npos) return true;
  return false;
}

bool is_polling_call(std::string_view tool, const nlohmann::json& input) {
  if (tool == "shell_exec" && input.is_object()) {
    auto it = input.find("command");
    if (it != input.end() && it->is_string()) {
      std::string cmd = base::ascii_lower(it->get<std::string>());
      if (contains_any(cmd,
                       {"status", "poll", "wait", "watch", "tail", "ps ", "jobs", "pgrep", "docker ps", "kubectl get"}))
        return true;
    }
  }
  if (contains_any(base::ascii_lower(base::compact_json(input)), {"status", "poll", "wait"})) return true;
  return tool.starts_with("mcp_plix_");
}

// "mcp_plix_plix_run" results that report an unregistered adapter keep the strict thresholds.
bool adapter_registration_failure(std::string_view result) {
  std::string_view t = base::utf8::trim_start(result);
  if (!t.starts_with("{")) return false;
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  if (auto it = j.find("error_kind"); it != j.end() && it->is_string() && *it == "adapter_registration") return true;
  if (auto it = j.find("error"); it != j.end() && it->is_string())
    return base::ascii_lower(it->get<std::string>()).find("adapter not registered") != std::string::npos;
  return false;
}

constexpr std::string_view kHardStopPrefixes[] = {
    "Blocked:", "Circuit breaker:", "Ping-pong detected:", "Hook blocked tool"};

// "<tool>|<compact JSON input>": what identifies a call.
std::string call_text(std::string_view tool_name, const nlohmann::json& input) {
  std::string data(tool_name);
  data += '|';
  data += base::compact_json(input);
  return data;
}

}  // namespace

std::string LoopGuard::compute_hash(std::string_view tool_name, const nlohmann::json& input) {
  return base::sha256_hex(call_text(tool_name, input));
}

std::string LoopGuard::tool_of(const std::string& hash) const {
  auto it = hash_to_tool_.find(hash);
  return it == hash_to_tool_.end() ? "unknown" : it->second;
}

LoopGuardVerdict LoopGuard::check(std::string_view tool_name, const nlohmann::json& input) {
  using Kind = LoopGuardVerdict::Kind;
  ++total_calls_;
  if (total_calls_ > config_.global_circuit_breaker) {
    ++blocked_calls_;
    return {Kind::CircuitBreak, fmt::format("Circuit breaker: exceeded {} total tool calls in this loop. The agent "
                                            "appears to be stuck.",
                                            config_.global_circuit_breaker)};
  }
  last_call_ = call_text(tool_name, input);
  last_hash_ = base::sha256_hex(last_call_);
  const std::string& h = last_hash_;
  hash_to_tool_.try_emplace(h, std::string(tool_name));
  if (recent_calls_.size() >= 30) recent_calls_.pop_front();
  recent_calls_.push_back(h);

  if (blocked_outcomes_.contains(h)) {
    ++blocked_calls_;
    return {Kind::Block, fmt::format("Blocked: tool '{}' is returning identical results repeatedly. The current "
                                     "approach is not working \xE2\x80\x94 try something different.",
                                     tool_name)};
  }
  std::uint32_t n = ++call_counts_[h];
  std::uint64_t m = is_polling_call(tool_name, input) ? config_.poll_multiplier : 1;
  if (n >= config_.block_threshold * m) {
    ++blocked_calls_;
    return {Kind::Block, fmt::format("Blocked: tool '{}' called {} times with identical parameters. Try a different "
                                     "approach or different parameters.",
                                     tool_name, n)};
  }
  if (n >= config_.warn_threshold * m) {
    std::uint32_t w = ++warnings_issued_[h];
    if (w <= config_.max_warnings_per_call || tool_name.starts_with("mcp_plix_"))
      return {Kind::Warn, fmt::format("Warning: tool '{}' has been called {} times with identical parameters. "
                                      "Consider a different approach.",
                                      tool_name, n)};
    ++blocked_calls_;
    return {Kind::Block, fmt::format("Blocked: tool '{}' called {} times with identical parameters (warnings "
                                     "exhausted). Try a different approach.",
                                     tool_name, n)};
  }
  return detect_ping_pong_impl(h);
}

LoopGuardVerdict LoopGuard::detect_ping_pong_impl(const std::string& h) {
  using Kind = LoopGuardVerdict::Kind;
  const auto& w = recent_calls_;
  std::size_t L = w.size();
  std::string message;
  if (L >= 6 && w[L - 6] != w[L - 5] && w[L - 4] == w[L - 6] && w[L - 3] == w[L - 5] && w[L - 2] == w[L - 6] &&
      w[L - 1] == w[L - 5]) {
    message = fmt::format(
        "Ping-pong detected: tools '{}' and '{}' are alternating repeatedly. Break the cycle by "
        "trying a different approach.",
        tool_of(w[L - 6]), tool_of(w[L - 5]));
  } else if (L >= 9) {
    const auto &a = w[L - 9], &b = w[L - 8], &c = w[L - 7];
    bool all_equal = a == b && b == c;
    if (!all_equal && w[L - 6] == a && w[L - 5] == b && w[L - 4] == c && w[L - 3] == a && w[L - 2] == b &&
        w[L - 1] == c)
      message = fmt::format(
          "Ping-pong detected: tools '{}', '{}', '{}' are cycling repeatedly. Break the cycle by "
          "trying a different approach.",
          tool_of(a), tool_of(b), tool_of(c));
  }
  if (message.empty()) return {Kind::Allow, {}};

  std::uint32_t r = 0;
  const auto &x = w[L - 2], &y = w[L - 1];
  if (x != y) {
    std::uint32_t pairs = 0;
    for (std::size_t end = L; end >= 2 && w[end - 2] == x && w[end - 1] == y; end -= 2) ++pairs;
    if (pairs > 1) r = pairs;
  }
  if (r == 0 && L >= 6 && !(w[L - 3] == x && x == y)) {
    const auto& z = w[L - 3];
    std::uint32_t triples = 0;
    for (std::size_t end = L; end >= 3 && w[end - 3] == z && w[end - 2] == x && w[end - 1] == y; end -= 3) ++triples;
    if (triples > 1) r = triples;
  }
  if (r >= config_.ping_pong_min_repeats) {
    ++blocked_calls_;
    return {Kind::Block, message};
  }
  if (++warnings_issued_["pingpong_" + h] <= config_.max_warnings_per_call) return {Kind::Warn, message};
  return {Kind::Allow, {}};
}

std::optional<std::string> LoopGuard::record_outcome(std::string_view tool_name, const nlohmann::json& input,
                                                     std::string_view result) {
  std::string call = call_text(tool_name, input);
  std::string h = call == last_call_ ? last_hash_ : base::sha256_hex(call);
  call += '|';
  call += u8::truncate(result, 1000);
  std::uint32_t k = ++outcome_counts_[base::sha256_hex(call)];

  std::uint64_t block = config_.outcome_block_threshold;
  std::uint64_t warn = config_.outcome_warn_threshold;
  if (tool_name.starts_with("mcp_plix_") &&
      !(tool_name == "mcp_plix_plix_run" && adapter_registration_failure(result))) {
    block =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(config_.outcome_block_threshold) * config_.poll_multiplier,
                                std::numeric_limits<std::uint32_t>::max());
    warn = std::max<std::uint64_t>(block > 0 ? block - 1 : 0, 1);
  }
  std::string text =
      fmt::format("Tool '{}' is returning identical results \xE2\x80\x94 the approach isn't working.", tool_name);
  if (k >= block) {
    blocked_outcomes_.insert(h);
    return text;
  }
  if (k >= warn) return text;
  return std::nullopt;
}

bool is_loop_guard_hard_stop_content(std::string_view text) {
  std::string_view t = base::utf8::trim_start(text);
  for (auto p : kHardStopPrefixes)
    if (t.starts_with(p)) return true;
  return false;
}

std::optional<std::string> extract_underlying_error(std::string_view text) {
  std::string_view t = u8::trim(text);
  if (t.empty()) return std::nullopt;
  // The marker starts with line breaks, so look for it before trimming eats them.
  if (auto at = text.find(kLoopGuardMarker); at != std::string_view::npos) {
    t = u8::trim(text.substr(0, at));
    if (t.empty()) return std::nullopt;
  }
  if (is_loop_guard_hard_stop_content(t)) return std::nullopt;
  std::string result(t);
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto str = [&](const char* key) -> std::optional<std::string> {
      auto it = j.find(key);
      if (it != j.end() && it->is_string()) return it->get<std::string>();
      return std::nullopt;
    };
    std::vector<std::string> parts;
    if (auto k = str("error_kind"))
      parts.push_back(*k);
    else if (auto e = str("error"))
      parts.push_back(*e);
    else
      parts.push_back("error");
    if (auto p = str("path")) parts.push_back("path=" + *p);
    if (auto n = str("tool_name")) parts.push_back("tool=" + *n);
    for (const char* key : {"details", "detail", "next_step", "why_this_matters"})
      if (auto d = str(key)) {
        parts.push_back(*d);
        break;
      }
    result.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) result += " \xE2\x80\x94 ";
      result += parts[i];
    }
  }
  if (result.size() > 360) result = std::string(u8::truncate(result, 360)) + "\xE2\x80\xA6";
  return result;
}

void LoopBlockMemo::observe(std::string_view tool_name, std::string_view text, bool is_error) {
  if (!is_error) return;
  if (auto e = extract_underlying_error(text)) {
    last_tool = std::string(tool_name);
    last_error = std::move(e);
  }
}

std::string LoopBlockMemo::render_summary(std::uint32_t count) const {
  if (last_tool && last_error)
    return fmt::format(
        "I stopped retrying after my tool calls were blocked by the loop guard for {} consecutive iterations. The "
        "last underlying error was from `{}`: {}\n\nLikely root cause: fix the underlying issue (e.g. an empty / "
        "missing file, a missing API key, an unregistered adapter, or a misnamed verb) before retrying. Use "
        "`/reset` to clear the session if you want to start fresh.",
        count, *last_tool, *last_error);
  return "I was unable to complete this task: my tool calls were repeatedly blocked because I appeared to be stuck "
         "calling the same tools in a loop. Please try rephrasing your request, breaking it into smaller steps, or "
         "using a different approach.";
}

}  // namespace kestovan::runtime::context
