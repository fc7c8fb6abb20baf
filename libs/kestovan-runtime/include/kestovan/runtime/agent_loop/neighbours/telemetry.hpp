#pragma once
// PLACEHOLDER interfaces of the conversation tool-host gates (telemetry) with the conversation
// detection behind them (inference-service client), and of the vitals classifier, with only
// what the loop-support functions call. Swap them for the real functions once those exist.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/memory/session.hpp"
#include "kestovan/runtime/agent_loop/neighbours/contract_records.hpp"
#include "kestovan/types/agent.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::runtime::agent_loop {

// (role name, content) pairs as the inference service reads them.
using ChatPairs = std::vector<std::pair<std::string, std::string>>;

class ConversationGates {
 public:
  virtual ~ConversationGates() = default;

  // The recent messages hold tool calls or tool results.
  virtual bool session_transcript_recent_tool_activity(std::span<const types::Message> messages) const = 0;
  // Whether tools are withheld for the turn: a manifest override decides alone; recent or
  // cooled-down tool activity keeps them; otherwise the latest user pair decides.
  virtual bool conversation_suppress_tools_gated(const ChatPairs& pairs, std::optional<bool> manifest_override,
                                                 bool has_last_tool_activity, std::int64_t last_tool_activity_unix_ms,
                                                 bool recent_tool_activity) const = 0;
  // True when the turn is conversational and should run without tools.
  virtual bool conversation_only_planner_gate(std::string_view user_message, std::optional<std::string_view> prior_user,
                                              const types::AgentManifest& manifest, const memory::Session& session,
                                              bool recent_tool_activity) const = 0;
  // The last user text before the new one is appended / before the newest one.
  virtual std::optional<std::string> prior_user_text_before_append(const memory::Session& session) const = 0;
  virtual std::optional<std::string> prior_user_text_after_append(const memory::Session& session) const = 0;
};

class VitalsClassifier {
 public:
  virtual ~VitalsClassifier() = default;
  // Nothing when the trimmed text is empty and the count is 0; otherwise vitals from the text.
  virtual std::optional<CognitiveVitals> classify_from_text(std::string_view reply, std::size_t tool_count) const = 0;
};

}  // namespace kestovan::runtime::agent_loop
