#pragma once
// PLACEHOLDER interfaces of the in-process PLIX engine bridge, with only what the runtime-engine
// prelude calls. Swap them for the real bridge types once the engine library exists.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"

namespace kestovan::runtime::agent_loop {

enum class PlixBridgeTurnStatus : std::uint8_t { Ok, StepLimitExceeded, GraphMemoryDisabled };

// The telemetry part of an engine turn's outcome.
struct PlixBridgeTelemetry {
  PlixBridgeTurnStatus turn_status = PlixBridgeTurnStatus::Ok;
  std::uint64_t steps_executed = 0;  // meaningful with StepLimitExceeded and after any turn
  bool partial_success = false;
  std::uint64_t warning_count = 0;
  bool has_extraction_report = false;
  std::uint64_t memory_context_recent_episodes = 0;
  std::uint64_t memory_context_relevant_semantic = 0;
  std::uint64_t memory_context_active_patches = 0;
  bool memory_context_has_persona_snapshot = false;
  std::uint64_t patch_dispatch_count = 0;
  std::uint64_t patch_dispatch_adapter_output_count = 0;
  friend bool operator==(const PlixBridgeTelemetry&, const PlixBridgeTelemetry&) = default;
};

// The engine turn's input; the prelude fills only the turn trace.
struct TurnContext {
  nlohmann::json turn_trace_json;
};

struct TurnOutcome {
  PlixBridgeTelemetry telemetry;
};

class PlixRuntimeBridge {
 public:
  virtual ~PlixRuntimeBridge() = default;
  // Runs one engine turn to completion on the calling task (a plain call); the error is its
  // display text.
  virtual std::expected<TurnOutcome, std::string> run_turn(std::string_view agent_id, std::string_view message,
                                                           const TurnContext& context) = 0;
};

class PlixRuntimeEngine {
 public:
  virtual ~PlixRuntimeEngine() = default;
  // Opens the agent graph through a copy of the writer; fails without waiting when the
  // writer's lock is held. The error is the construction error's display text.
  virtual std::expected<std::shared_ptr<PlixRuntimeBridge>, std::string> with_delegation_cap(
      std::shared_ptr<GraphMemoryWriter> writer, std::uint32_t delegation_cap) = 0;
  // Logs the end-of-turn summary of an engine turn.
  virtual void log_mapped_end_turn_fields(std::string_view agent_name, const TurnOutcome& outcome) = 0;
};

}  // namespace kestovan::runtime::agent_loop
