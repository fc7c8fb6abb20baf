#pragma once
// The bodies of the message routes and the agent-spawn reply.
//
// MessageRequest and AttachmentRef decode from the request body (unknown keys ignored, a key
// given twice refused by the body reader, null only where it means absent). The replies
// are written as JSON objects whose keys stand in byte order.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::api {

struct AttachmentRef {
  std::string file_id;
  std::string filename;
  std::string content_type;

  friend bool operator==(const AttachmentRef&, const AttachmentRef&) = default;
  static constexpr std::string_view record_name = "AttachmentRef";
  static constexpr auto fields = base::record_fields(base::field("file_id", &AttachmentRef::file_id).required(),
                                                     base::field("filename", &AttachmentRef::filename),
                                                     base::field("content_type", &AttachmentRef::content_type));
};

struct MessageRequest {
  std::string message;
  std::vector<AttachmentRef> attachments;
  bool voice_reply = false;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::optional<std::string> visibility;  // raw: interpreted by the turn constraints

  static constexpr std::string_view record_name = "MessageRequest";
  static constexpr auto fields = base::record_fields(
      base::field("message", &MessageRequest::message).required(),
      base::field("attachments", &MessageRequest::attachments),
      base::field("voice_reply", &MessageRequest::voice_reply), base::field("sender_id", &MessageRequest::sender_id),
      base::field("sender_name", &MessageRequest::sender_name), base::field("visibility", &MessageRequest::visibility));
};

// The reply of the plain message route. Optional members are left out when absent,
// `compression_savings_pct` when 0 and `tools` when empty.
struct MessageResponse {
  std::string response;
  std::string turn_outcome;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint32_t iterations = 0;
  std::optional<double> cost_usd;
  std::optional<double> provider_charged_usd;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> llm_fallback_note;
  std::optional<std::string> skill_draft_path;
  std::uint8_t compression_savings_pct = 0;
  std::optional<std::string> compressed_input;
  std::optional<float> compression_semantic_score;
  std::optional<float> adaptive_confidence;
  std::optional<nlohmann::json> eco_counterfactual;
  std::optional<std::string> adaptive_eco_effective_mode;
  std::optional<std::string> adaptive_eco_recommended_mode;
  std::optional<std::vector<std::string>> adaptive_eco_reason_codes;
  std::vector<nlohmann::json> tools;
  std::optional<nlohmann::json> plix_runtime_telemetry;
  std::optional<nlohmann::json> graph_memory_receipt;
  std::optional<std::string> voice_reply_audio_url;
  std::optional<std::string> voice_reply_provider;
  std::optional<std::string> voice_reply_error;

  // Keys in byte order; a number that is not finite is null. The rvalue form moves the
  // texts and trees into the answer instead of copying them.
  nlohmann::json to_json() const&;
  nlohmann::json to_json() &&;
};

struct SpawnResponse {
  std::string agent_id;
  std::string name;

  // {"agent_id": ..., "name": ...}
  nlohmann::json to_json() const;
};

}  // namespace kestovan::api
