#include "kestovan/kernel/turn_host_meta.hpp"

#include <cmath>

#include "kernel_log.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/memory/substrate.hpp"
#include "turn_internal.hpp"

namespace kestovan::kernel {

namespace turn_host_meta {

using nlohmann::json;

json build_turn_host_meta_json(const runtime::agent_loop::AgentLoopResult& result, std::uint64_t original_tokens_est,
                               std::uint64_t compressed_tokens_est) {
  json meta = {
      {"compression_savings_pct", result.compression_savings_pct},
      {"input_tokens", result.total_usage.input_tokens},
      {"output_tokens", result.total_usage.output_tokens},
      {"turn_wall_ms", result.latency_ms ? json(*result.latency_ms) : json(nullptr)},
      {"original_tokens_est", original_tokens_est},
      {"compressed_tokens_est", compressed_tokens_est},
      {"adaptive_confidence", result.adaptive_confidence && std::isfinite(*result.adaptive_confidence)
                                  ? json(static_cast<double>(*result.adaptive_confidence))
                                  : json(nullptr)},
  };
  try {
    if (result.eco_counterfactual) meta["eco_counterfactual"] = base::to_json_value(*result.eco_counterfactual);
  } catch (const std::exception&) {
  }
  try {
    if (result.graph_memory_receipt) meta["graph_memory_receipt"] = base::to_json_value(*result.graph_memory_receipt);
  } catch (const std::exception&) {
  }
  return meta;
}

bool patch_last_assistant_host_meta(std::vector<types::Message>& messages, std::size_t first_index, json meta) {
  for (std::size_t i = messages.size(); i > first_index; --i) {
    if (messages[i - 1].role != types::Role::Assistant) continue;
    messages[i - 1].host_meta = std::move(meta);
    return true;
  }
  return false;
}

bool append_operator_terminal_event(std::vector<types::Message>& messages, json event) {
  for (std::size_t i = messages.size(); i > 0; --i) {
    types::Message& m = messages[i - 1];
    if (m.role != types::Role::Assistant) continue;
    json meta = m.host_meta && m.host_meta->is_object() ? *m.host_meta : json::object();
    json& events = meta["operator_terminal_events"];
    if (!events.is_array()) events = json::array();
    events.push_back(std::move(event));
    m.host_meta = std::move(meta);
    return true;
  }
  return false;
}

}  // namespace turn_host_meta

void DuskwellKernel::attach_turn_host_meta_and_save_session(memory::Session& session, std::size_t first_index,
                                                            const runtime::agent_loop::AgentLoopResult& result,
                                                            std::uint64_t original_tokens_est,
                                                            std::uint64_t compressed_tokens_est) const {
  turn_host_meta::patch_last_assistant_host_meta(
      session.messages, first_index,
      turn_host_meta::build_turn_host_meta_json(result, original_tokens_est, compressed_tokens_est));
  if (auto saved = memory_->sessions().save_session(session); !saved)
    kernel_log()->warn("Failed to save session after attaching turn host_meta error={}", saved.error().to_string());
}

}  // namespace kestovan::kernel
