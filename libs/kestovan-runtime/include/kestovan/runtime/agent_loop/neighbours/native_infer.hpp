#pragma once
// PLACEHOLDER records, codecs and driver of the inference-service client, with only what the
// planner path reads, fills or calls. Requests travel as JSON objects in their wire form; the
// driver speaks the non-streaming endpoints over the shared HTTP client. Swap them for the
// inference-service client library once it exists.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/http_client.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::agent_loop {

// One request to the service, as a JSON object of its wire members ("request_id", "tenant_id",
// "session", "model", "messages", "graph_context", "constraints", "policy", ...). Absent
// optional members are left out.
struct InferRequest {
  nlohmann::json body = nlohmann::json::object();
};

// The parts of an answer the turn reads.
struct InferResponse {
  bool tool_calls_ok = false;
  std::vector<std::string> violation_codes;  // code of each violation detail, in order
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<nlohmann::json> structured;  // "output"."structured"; absent when missing or null
};

// Needs "output" (an object) and "validation"."tool_calls_ok" (a boolean); the error is the
// reader's message.
std::expected<InferResponse, std::string> parse_infer_response(std::string_view body);

// The answer to a session create or patch.
struct InferSessionCreateResponse {
  base::Uuid session_id;
  std::uint64_t bundle_version = 0;
  std::string bundle_content_hash;
  std::optional<std::string> snapshot_content_hash;
};
std::expected<InferSessionCreateResponse, std::string> parse_infer_session_create_response(std::string_view body);

// The tools a turn may use under the service's tool patch, and the patch sent with session
// turns (absent when nothing narrows the tools).
struct NativeToolPatch {
  std::vector<std::string> tool_names;
  std::optional<nlohmann::json> tool_patch;
};

// Narrows to the sticky workflow's tools when one is active; otherwise the names unchanged
// and no patch.
NativeToolPatch compute_native_infer_tool_patch(const InferRequest& request, const std::vector<std::string>& names);

// The manifest's "plix_tool_surface", else "tool_surface" (a JSON null included); absent when
// neither is there.
std::optional<nlohmann::json> tool_surface_from_manifest_metadata(const std::map<std::string, nlohmann::json>& meta);

// The named floor profiles copied into every request, in their wire form.
const nlohmann::json& named_floor_profiles();

// 16 lowercase hexadecimal digits over the request's static members (everything but
// "request_id", "messages" and "mid_workflow"); equal texts mean the service's bundle holds.
std::string infer_request_static_fingerprint(const InferRequest& request);

// {"static_bundle", "messages", "request_id"}: the static members, tool contracts moved into
// "tool_registry".
nlohmann::json infer_session_create_body_from_infer_request(const InferRequest& request);

// The request as the baseline for later patches.
std::optional<std::string> persist_baseline_json(const InferRequest& request);
std::optional<InferRequest> parse_baseline_json(std::string_view text);

// The changed static members against the baseline (with "clear_" flags for removed ones) and
// "previous_bundle_version"; absent when nothing static changed or the tenant differs.
std::optional<nlohmann::json> try_build_infer_session_patch(std::uint64_t previous_bundle_version,
                                                            const std::optional<std::string>& tenant_id,
                                                            const InferRequest& baseline, const InferRequest& request);

// The planner's client of the service: base URL without trailing "/", optional bearer key.
class NativeInferDriver {
 public:
  NativeInferDriver(std::string base_url, std::optional<std::string> api_key, base::HttpClient client);

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& api_key() const { return api_key_; }
  const base::HttpClient& client() const { return client_; }

  // TESSIK_NATIVE_INFER_API_KEY, else TESSIK_API_KEY; blank counts as unset.
  static std::optional<std::string> control_plane_api_key_from_env();
  // Provider on the inference server, agent on the Plix stack, and TESSIK_INFER_SESSION_MODE
  // unset, blank or an on word ("1", "on", "yes", "true", "exp", "experimental").
  static bool infer_session_protocol_enabled(std::string_view provider, const std::optional<std::string>& provider_url,
                                             std::string_view model);

  // A request to `{base}{path}` with the JSON body and the bearer header when a key is set.
  base::HttpRequest request(std::string method, std::string_view path, std::string body) const;
  // Sends it and maps the outcome: transport failure Http, status outside 2xx Api with the body.
  boost::asio::awaitable<std::expected<std::string, llm::LlmError>> send(base::HttpRequest request) const;

  // POST /tessik/v1/infer. The sender gets the phase events of a streamed call; this client
  // does not stream, so none are sent.
  boost::asio::awaitable<std::expected<InferResponse, llm::LlmError>> infer_with_stream(
      InferRequest request, std::optional<llm::StreamSender> tx) const;
  // POST /tessik/v1/infer/session/{id}/turn.
  boost::asio::awaitable<std::expected<InferResponse, llm::LlmError>> turn_infer_with_stream(
      base::Uuid session_id, nlohmann::json turn, std::optional<llm::StreamSender> tx) const;
  // DELETE /tessik/v1/infer/session/{id}[?tenant_id=...]; the outcome is not reported.
  boost::asio::awaitable<void> delete_infer_session(base::Uuid session_id, std::optional<std::string> tenant) const;

 private:
  std::string base_url_;
  std::optional<std::string> api_key_;
  base::HttpClient client_;
};

}  // namespace kestovan::runtime::agent_loop
