// Answers of the local inference service in its wire format, for a scripted HttpTestServer
// standing in for it: plain answers, session answers and event streams.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace kestovan::test::infer_service {

// An InferResponse body: the text, the tool calls ([{"name", "args"}]) and the usage.
inline nlohmann::json answer(std::string text, nlohmann::json tool_calls = nlohmann::json::array(),
                             std::uint64_t input_tokens = 0, std::uint64_t output_tokens = 0,
                             std::optional<double> cost_usd = std::nullopt) {
  nlohmann::json usage = {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
  if (cost_usd) usage["cost_usd"] = *cost_usd;
  return {{"request_id", "6f1c1d4e-8a52-4c4f-9f0e-3d2b1a0c9e11"},
          {"provider_trace_id", "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b"},
          {"backend", {{"kind", "llama_cpp"}, {"model", "fake"}, {"latency_ms", 1}}},
          {"output", {{"text", std::move(text)}, {"tool_calls", std::move(tool_calls)}}},
          {"validation", {{"schema_ok", true}, {"tool_calls_ok", true}, {"repair_attempts", 0}}},
          {"usage", std::move(usage)}};
}

// An InferSessionCreateResponse body.
inline nlohmann::json session(std::string session_id, std::uint64_t bundle_version = 1,
                              std::string bundle_content_hash = "bundle-hash") {
  return {{"session_id", std::move(session_id)},
          {"bundle_version", bundle_version},
          {"expires_at", "2099-01-01T00:00:00Z"},
          {"bundle_content_hash", std::move(bundle_content_hash)}};
}

inline nlohmann::json phase(std::string name, std::optional<std::string> detail = std::nullopt) {
  nlohmann::json j = {{"stream", true}, {"phase", std::move(name)}};
  if (detail) j["detail"] = *detail;
  return j;
}

inline nlohmann::json delta(std::string text) { return {{"stream", true}, {"delta", std::move(text)}}; }

// The event-stream text of the given objects, one "data:" line and a blank line each.
inline std::string event_stream(const std::vector<nlohmann::json>& events) {
  std::string out;
  for (const auto& e : events) out += "data: " + e.dump() + "\n\n";
  return out;
}

inline ScriptedResponse json_answer(const nlohmann::json& body, unsigned status = 200) {
  return ScriptedResponse::json(status, body.dump());
}

// An event-stream answer, cut into pieces of `chunk_bytes` bytes (0: one piece).
inline ScriptedResponse stream_answer(const std::string& text, std::size_t chunk_bytes = 0) {
  return ScriptedResponse::sse(chunk_bytes == 0 ? std::vector<std::string>{text}
                                                : ScriptedResponse::split_bytes(text, chunk_bytes));
}

}  // namespace kestovan::test::infer_service
