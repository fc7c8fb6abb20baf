#pragma once
// PLACEHOLDER records and interfaces of the deterministic plan contract and the plan executor,
// with only what the planner glue reads or implements. Swap them for the real ones once the
// PLIX engine and mission libraries exist.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestovan/base/uuid.hpp"

namespace kestovan::runtime::agent_loop {

struct PlanStepError {
  enum class Kind : std::uint8_t { ToolNotFound, PolicyBlocked, Transient, Deterministic, Timeout };
  Kind kind = Kind::Deterministic;
  std::string text;  // empty for Timeout

  // "tool not found: {}", "policy blocked: {}", "transient: {}", "deterministic: {}", "timeout".
  std::string to_string() const;
  friend bool operator==(const PlanStepError&, const PlanStepError&) = default;
};

struct PlanStep {
  std::string id;
  std::string tool;
  nlohmann::json args = nlohmann::json::object();
};

struct DeterministicPlan {
  std::vector<PlanStep> steps;  // plan order
  nlohmann::json graph_writes = nlohmann::json::array();
};

struct PlanExecutionResult {
  std::vector<std::string> completed_steps;
  std::vector<std::string> skipped_steps;
  std::map<std::string, nlohmann::json> outputs;  // step id -> output
  bool requests_legacy_loop = false;
};

// Runs the tool of one plan step.
class PlanStepDispatch {
 public:
  virtual ~PlanStepDispatch() = default;
  virtual boost::asio::awaitable<std::expected<nlohmann::json, PlanStepError>> dispatch(std::string step_id,
                                                                                        std::string tool,
                                                                                        nlohmann::json args) = 0;
};

// Records one completed plan step.
class PlanEpisodeRecorder {
 public:
  virtual ~PlanEpisodeRecorder() = default;
  virtual boost::asio::awaitable<std::expected<base::Uuid, std::string>> record_step_completed(
      std::string step_id, std::string tool, nlohmann::json args, nlohmann::json output) = 0;
};

}  // namespace kestovan::runtime::agent_loop
