// The trajectory steps of one tool round: a buffer with one slot per call that runs for one
// model response, shared by the round's calls (each writes only its own slot, so the steps
// keep the model's call order whatever order the calls finish in) and merged by the turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/types/tool.hpp"
#include "plix/contracts/learner.hpp"

namespace kestovan::runtime::agent_loop {

using TrajectoryStep = plix::contracts::TrajectoryStep;

class TrajectoryTurnBuffer {
 public:
  explicit TrajectoryTurnBuffer(std::size_t slots) : slots_(slots) {}
  static std::shared_ptr<TrajectoryTurnBuffer> create(std::size_t slots) {
    return std::make_shared<TrajectoryTurnBuffer>(slots);
  }
  // Replaces the slot's step; a slot outside the buffer drops it.
  void record(std::size_t slot, TrajectoryStep step);
  // The steps in slot order when every slot is filled, else nothing.
  std::optional<std::vector<TrajectoryStep>> take_steps_if_complete();
  std::size_t size() const { return slots_.size(); }

 private:
  std::mutex mu_;
  std::vector<std::optional<TrajectoryStep>> slots_;
};

// The finished call's step in its slot of the round's buffer; nothing without a buffer or slot.
// Frame variables come from PLIX_TRAJECTORY_FRAME_JSON when it holds valid JSON.
void record_trajectory_tool_step(TrajectoryTurnBuffer* buffer, std::optional<std::size_t> slot,
                                 std::string_view tool_name, std::string_view tool_use_id,
                                 std::chrono::steady_clock::time_point started, const types::ToolResult& result);

}  // namespace kestovan::runtime::agent_loop
