#include "kestovan/runtime/agent_loop/trajectory_turn.hpp"

#include <fmt/format.h>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/env.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

constexpr std::size_t kStepErrorBytes = 512;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto d = std::chrono::steady_clock::now() - started;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::int64_t unix_now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count();
}

std::optional<nlohmann::json> frame_vars_from_env() {
  auto text = env_var("PLIX_TRAJECTORY_FRAME_JSON");
  if (!text) return std::nullopt;
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace

void TrajectoryTurnBuffer::record(std::size_t slot, TrajectoryStep step) {
  std::lock_guard lock(mu_);
  if (slot < slots_.size()) slots_[slot] = std::move(step);
}

std::optional<std::vector<TrajectoryStep>> TrajectoryTurnBuffer::take_steps_if_complete() {
  std::lock_guard lock(mu_);
  std::vector<TrajectoryStep> steps;
  steps.reserve(slots_.size());
  for (const auto& s : slots_) {
    if (!s) return std::nullopt;
  }
  for (auto& s : slots_) steps.push_back(std::move(*s));
  slots_.assign(slots_.size(), std::nullopt);
  return steps;
}

void record_trajectory_tool_step(TrajectoryTurnBuffer* buffer, std::optional<std::size_t> slot,
                                 std::string_view tool_name, std::string_view tool_use_id,
                                 std::chrono::steady_clock::time_point started, const types::ToolResult& result) {
  if (buffer == nullptr || !slot) return;
  TrajectoryStep step;
  step.step_id = fmt::format("s_{}_{}", *slot, tool_use_id);
  step.timestamp_ms = unix_now_ms();
  step.adapter = "builtin";
  step.operation = std::string(tool_name);
  step.duration_ms = elapsed_ms(started);
  step.success = !result.is_error;
  if (result.is_error) step.error = std::string(base::utf8::truncate(result.content, kStepErrorBytes));
  step.frame_vars = frame_vars_from_env();
  step.tool_telemetry = nlohmann::json{{"tool", tool_name},
                                       {"tool_use_id", tool_use_id},
                                       {"content_len", base::utf8::char_count(result.content)},
                                       {"is_error", result.is_error},
                                       {"duration_ms", step.duration_ms}};
  buffer->record(*slot, std::move(step));
}

}  // namespace kestovan::runtime::agent_loop
