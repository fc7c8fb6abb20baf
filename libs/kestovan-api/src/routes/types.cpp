#include "kestovan/api/types.hpp"

#include <cmath>
#include <utility>

namespace kestovan::api {

namespace {

nlohmann::json number_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

// `v` is copied, or moved when given as an rvalue.
template <class O>
void put(nlohmann::json& out, const char* key, O&& v) {
  if (v) out[key] = *std::forward<O>(v);
}

// Writes `m`, a const reference or an rvalue whose texts and trees are then moved.
template <class M>
nlohmann::json message_json(M&& m) {
  nlohmann::json out = nlohmann::json::object();
  out["response"] = std::forward<M>(m).response;
  out["turn_outcome"] = std::forward<M>(m).turn_outcome;
  out["input_tokens"] = m.input_tokens;
  out["output_tokens"] = m.output_tokens;
  out["iterations"] = m.iterations;
  if (m.cost_usd) out["cost_usd"] = number_or_null(*m.cost_usd);
  if (m.provider_charged_usd) out["provider_charged_usd"] = number_or_null(*m.provider_charged_usd);
  put(out, "latency_ms", m.latency_ms);
  put(out, "llm_fallback_note", std::forward<M>(m).llm_fallback_note);
  put(out, "skill_draft_path", std::forward<M>(m).skill_draft_path);
  if (m.compression_savings_pct != 0) out["compression_savings_pct"] = m.compression_savings_pct;
  put(out, "compressed_input", std::forward<M>(m).compressed_input);
  if (m.compression_semantic_score) out["compression_semantic_score"] = number_or_null(*m.compression_semantic_score);
  if (m.adaptive_confidence) out["adaptive_confidence"] = number_or_null(*m.adaptive_confidence);
  put(out, "eco_counterfactual", std::forward<M>(m).eco_counterfactual);
  put(out, "adaptive_eco_effective_mode", std::forward<M>(m).adaptive_eco_effective_mode);
  put(out, "adaptive_eco_recommended_mode", std::forward<M>(m).adaptive_eco_recommended_mode);
  if (m.adaptive_eco_reason_codes) out["adaptive_eco_reason_codes"] = *std::forward<M>(m).adaptive_eco_reason_codes;
  if (!m.tools.empty()) out["tools"] = std::forward<M>(m).tools;
  put(out, "plix_runtime_telemetry", std::forward<M>(m).plix_runtime_telemetry);
  put(out, "graph_memory_receipt", std::forward<M>(m).graph_memory_receipt);
  put(out, "voice_reply_audio_url", std::forward<M>(m).voice_reply_audio_url);
  put(out, "voice_reply_provider", std::forward<M>(m).voice_reply_provider);
  put(out, "voice_reply_error", std::forward<M>(m).voice_reply_error);
  return out;
}

}  // namespace

nlohmann::json MessageResponse::to_json() const& { return message_json(*this); }
nlohmann::json MessageResponse::to_json() && { return message_json(std::move(*this)); }

nlohmann::json SpawnResponse::to_json() const { return {{"agent_id", agent_id}, {"name", name}}; }

}  // namespace kestovan::api
