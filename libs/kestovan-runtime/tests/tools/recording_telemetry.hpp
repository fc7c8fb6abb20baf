#pragma once
// A conversation-telemetry run that keeps every event it is given.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/runtime/agent_loop/neighbours/conversation_telemetry.hpp"

namespace kestovan::test {

class RecordingRun : public runtime::agent_loop::ConversationTelemetryRun {
 public:
  std::vector<std::pair<std::string, nlohmann::json>> events;
  void emit(std::string_view event, nlohmann::json payload) override {
    events.emplace_back(std::string(event), std::move(payload));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
};

}  // namespace kestovan::test
