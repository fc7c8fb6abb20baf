#pragma once
// What callers hand a turn beside the agent and the message, and what a turn gives back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/kernel/error.hpp"
#include "kestovan/runtime/agent_loop/tool_execution.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::runtime::agent_loop {
struct AgentLoopResult;
}

namespace kestovan::kernel {

// A workflow step's settings for the turn it starts.
struct AdaptiveWorkflowOverrides {
  std::optional<std::uint64_t> max_tokens;  // above 32 bits: ignored
  std::optional<std::vector<std::string>> tool_allowlist;
  std::uint32_t max_iterations = 0;  // 0: no override
  bool allow_subagents = true;
};

// What the API message route derives from a request.
struct MessageTurnConstraints {
  bool stt_voice_turn = false;  // every attachment known, audio transcribed by the server
  std::optional<types::Visibility> visibility;
  // An agent call's place in its chain: the turn's tools refuse calls that could never start.
  runtime::agent_loop::AgentCallScope call_scope;
};

using TurnResult = std::expected<runtime::agent_loop::AgentLoopResult, KernelError>;

}  // namespace kestovan::kernel
