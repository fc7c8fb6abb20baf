#pragma once
// What a turn's agent loop gets of the agent's graph memory: the writer opener over the data
// home, the prompt memory services and the memory policy resolved for this turn.

#include <filesystem>
#include <string_view>

#include "kestovan/kernel/kernel_services.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "kestovan/runtime/graph/graph_turn_memory.hpp"
#include "kestovan/types/agent.hpp"

namespace kestovan::kernel {

class TurnGraphMemory {
 public:
  explicit TurnGraphMemory(const std::filesystem::path& home) : home_(home), opener_({.home = home}) {}
  // The loop borrows this object's parts: it must outlive the loop.
  void attach(runtime::agent_loop::AgentLoopInputs& loop, const types::AgentManifest& manifest,
              std::string_view agent_id);

 private:
  std::filesystem::path home_;
  runtime::graph::GraphMemoryWriterOpener opener_;
  runtime::graph::GraphTurnMemoryServices services_;
};

// The kernel's own graph writes (operator-terminal facts): a writer over the agent's database
// in the data home, opened for each write, without a hook.
std::shared_ptr<GraphMemoryWriter> plix_graph_memory_writers(const std::filesystem::path& home);

}  // namespace kestovan::kernel
