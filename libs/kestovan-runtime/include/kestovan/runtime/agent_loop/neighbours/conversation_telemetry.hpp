#pragma once
// The conversation-telemetry run that a turn's events are recorded into. The telemetry
// subsystem implements it; the loops and the tool dispatcher only append to it.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace kestovan::runtime::agent_loop {

class ConversationTelemetryRun {
 public:
  virtual ~ConversationTelemetryRun() = default;
  // Appends one event with its JSON object payload; never fails or waits.
  virtual void emit(std::string_view event, nlohmann::json payload) = 0;
};

}  // namespace kestovan::runtime::agent_loop
