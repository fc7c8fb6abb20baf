// The agent loop's side of the plan executor: each plan step's tool runs through the tool
// dispatcher under the tool's own time limit, and each completed step becomes one episode in
// the agent's graph memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/agent_loop/neighbours/plan_executor.hpp"
#include "kestovan/runtime/agent_loop/neighbours/tool_dispatch.hpp"

namespace kestovan::runtime::agent_loop {

// Borrows the turn's tool runner for one plan run. A failed, refused or unknown tool gives
// Deterministic with the dispatcher's text; a tool past its limit gives Timeout.
class PlannerLoopDispatch final : public PlanStepDispatch {
 public:
  explicit PlannerLoopDispatch(ToolCallRunner& runner) : runner_(runner) {}
  boost::asio::awaitable<std::expected<nlohmann::json, PlanStepError>> dispatch(std::string step_id, std::string tool,
                                                                                nlohmann::json args) override;

 private:
  ToolCallRunner& runner_;
};

// One per plan run: a fresh plan id and step numbers from 0, given in the order recording
// starts (atomically, so concurrent records get distinct numbers).
class PlannerEpisodeRecorder final : public PlanEpisodeRecorder {
 public:
  explicit PlannerEpisodeRecorder(GraphMemoryWriter& writer) : writer_(writer), plan_id_(base::Uuid::v4()) {}
  const base::Uuid& plan_id() const { return plan_id_; }
  boost::asio::awaitable<std::expected<base::Uuid, std::string>> record_step_completed(std::string step_id,
                                                                                       std::string tool,
                                                                                       nlohmann::json args,
                                                                                       nlohmann::json output) override;

 private:
  GraphMemoryWriter& writer_;
  std::atomic<std::uint32_t> step_counter_{0};
  base::Uuid plan_id_;
};

// Factor applied to every step's time limit (tests shorten it); nullopt resets to 1.
void set_plan_step_timeout_scale(std::optional<double> scale);

}  // namespace kestovan::runtime::agent_loop
