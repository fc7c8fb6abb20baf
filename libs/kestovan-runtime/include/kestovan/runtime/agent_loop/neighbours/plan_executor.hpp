#pragma once
// PLACEHOLDER records and interfaces of the deterministic plan contract, the agent snapshot, the
// agent's graph store and the plan executor, with only what the planner path reads, calls or
// implements. Swap them for the real ones once the PLIX engine and mission libraries exist.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::drivers {
class NativeInferDriver;
}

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
  nlohmann::json raw = nlohmann::json::object();  // the whole plan document, for the executor
};

// A JSON object with optional "steps" (each needs "id" and "tool" texts) and "graph_writes"
// (each needs "node_type" and "label" texts); null or anything else fails with the reason.
std::expected<DeterministicPlan, std::string> parse_deterministic_plan(const nlohmann::json& value);

struct PlanExecutionResult {
  std::vector<std::string> completed_steps;
  std::vector<std::string> skipped_steps;
  std::map<std::string, nlohmann::json> outputs;  // step id -> output
  bool fell_back_to_legacy = false;
};

struct PolicyCaps {
  std::uint32_t max_steps = 32;
  std::uint32_t max_depth = 8;
  std::uint64_t max_wall_ms = 60000;
  std::uint32_t max_replan_calls = 3;
  std::vector<std::string> deny_tools;
  nlohmann::json to_json() const;
  friend bool operator==(const PolicyCaps&, const PolicyCaps&) = default;
};

// The six window and size limits of a snapshot build, in their call order.
struct SnapshotLimits {
  std::int64_t episodic_window_secs = 0;
  std::uint64_t episodic_max = 0;
  std::uint64_t semantic_top_n = 0;
  std::uint64_t procedural_top_n = 0;
  std::uint64_t persona_top_n = 0;
  std::int64_t non_episodic_window_secs = 2592000;
  friend bool operator==(const SnapshotLimits&, const SnapshotLimits&) = default;
};

// A bounded slice of the agent's graph memory sent to the planner. Node lists are opaque here.
struct AgentSnapshot {
  std::string agent_id;
  std::uint32_t snapshot_version = 1;
  nlohmann::json persona = nlohmann::json::array();
  nlohmann::json episodic = nlohmann::json::array();
  nlohmann::json semantic = nlohmann::json::array();
  nlohmann::json procedural = nlohmann::json::array();
  std::vector<std::string> tool_allowlist;
  PolicyCaps policy_caps;
  nlohmann::json to_json() const;
};

// The agent's graph store as the planner path uses it.
class PlannerGraphStore {
 public:
  virtual ~PlannerGraphStore() = default;
  // Takes the store's lock (waiting while another user holds it), builds the snapshot and
  // releases the lock. Cancellable while it waits. The error is the builder's text.
  virtual boost::asio::awaitable<std::expected<AgentSnapshot, std::string>> build_snapshot(
      std::string agent_id, SnapshotLimits limits, std::vector<std::string> tool_allowlist, PolicyCaps caps) = 0;
  // The plan's graph writes as nodes, all or none: the error is the first write's failure text.
  virtual std::expected<std::vector<nlohmann::json>, std::string> apply_graph_writes(
      const nlohmann::json& writes, std::string_view agent_id, std::int64_t now_unix_ms) const = 0;
  // Takes the store's lock; dropping the handle releases it. Cancellable while it waits.
  virtual boost::asio::awaitable<std::shared_ptr<void>> lock() = 0;
  // Writes one node; the caller holds the lock.
  virtual std::expected<void, std::string> persist_node(const nlohmann::json& node) = 0;
};

// The trace of one plan run; emits through the kernel's orchestration trace.
struct PlanExecutionTrace {
  std::string trace_id;
  types::AgentId agent_id;
  types::AgentId orchestrator_id;
  std::optional<types::AgentId> parent_agent_id;
  std::optional<llm::StreamSender> stream;
  KernelHandle* kernel = nullptr;
  // A "plan_fallback" event with its reason.
  void emit_plan_fallback(std::string_view reason) const;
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

class PlanExecutor;

// What one plan run is given.
struct PlanExecutionInputs {
  ChatPairs infer_chat;
  std::optional<nlohmann::json> tool_surface;
  const DeterministicPlan* plan = nullptr;
  PolicyCaps caps;
  PlanStepDispatch* dispatch = nullptr;
  std::string model;
  const AgentSnapshot* snapshot = nullptr;
  std::vector<std::string> follow_ups;
  PlanEpisodeRecorder* recorder = nullptr;
  llm::LlmDriver* llm = nullptr;
  const drivers::NativeInferDriver* infer = nullptr;
  const PlanExecutionTrace* trace = nullptr;  // absent without a kernel
};

class PlanExecutor {
 public:
  virtual ~PlanExecutor() = default;
  // Rewrites steps whose PLIX MCP call carries empty code; other plans come back unchanged.
  virtual DeterministicPlan patch_infer_plan_empty_mcp_code(DeterministicPlan plan,
                                                            std::string_view user_message) const = 0;
  // Runs the plan under the caps' budgets. The error is its display text ("wall clock
  // exceeded", "step {}: {}", ...).
  virtual boost::asio::awaitable<std::expected<PlanExecutionResult, std::string>> execute(
      PlanExecutionInputs inputs) = 0;
};

}  // namespace kestovan::runtime::agent_loop
