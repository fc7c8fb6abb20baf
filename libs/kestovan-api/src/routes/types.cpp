#include "kestovan/api/types.hpp"

#include <cmath>

namespace kestovan::api {

namespace {

nlohmann::json number_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

template <class T>
void put(nlohmann::json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

}  // namespace

nlohmann::json MessageResponse::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["response"] = response;
  out["turn_outcome"] = turn_outcome;
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  out["iterations"] = iterations;
  if (cost_usd) out["cost_usd"] = number_or_null(*cost_usd);
  if (provider_charged_usd) out["provider_charged_usd"] = number_or_null(*provider_charged_usd);
  put(out, "latency_ms", latency_ms);
  put(out, "llm_fallback_note", llm_fallback_note);
  put(out, "skill_draft_path", skill_draft_path);
  if (compression_savings_pct != 0) out["compression_savings_pct"] = compression_savings_pct;
  put(out, "compressed_input", compressed_input);
  if (compression_semantic_score) out["compression_semantic_score"] = number_or_null(*compression_semantic_score);
  if (adaptive_confidence) out["adaptive_confidence"] = number_or_null(*adaptive_confidence);
  put(out, "eco_counterfactual", eco_counterfactual);
  put(out, "adaptive_eco_effective_mode", adaptive_eco_effective_mode);
  put(out, "adaptive_eco_recommended_mode", adaptive_eco_recommended_mode);
  if (adaptive_eco_reason_codes) out["adaptive_eco_reason_codes"] = *adaptive_eco_reason_codes;
  if (!tools.empty()) out["tools"] = tools;
  put(out, "plix_runtime_telemetry", plix_runtime_telemetry);
  put(out, "graph_memory_receipt", graph_memory_receipt);
  put(out, "voice_reply_audio_url", voice_reply_audio_url);
  put(out, "voice_reply_provider", voice_reply_provider);
  put(out, "voice_reply_error", voice_reply_error);
  return out;
}

nlohmann::json SpawnResponse::to_json() const { return {{"agent_id", agent_id}, {"name", name}}; }

}  // namespace kestovan::api
