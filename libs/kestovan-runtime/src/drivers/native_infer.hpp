#pragma once
// The client of the local Tessik inference service: one operation per service endpoint
// (stateless inference, plain or streamed, and the four session calls), and the model-driver
// face through which an agent on the service runs its turns like any other agent.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/http_client.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "tessik/provider_api/infer_session.hpp"
#include "tessik/provider_api/records.hpp"

namespace kestovan::runtime::drivers {

namespace tpa = tessik::provider_api;

// A client for the service's calls: a connect limit and a limit on silence between two pieces
// of an answer (TESSIK_NATIVE_INFER_CONNECT_TIMEOUT_MS, default 10 s;
// TESSIK_NATIVE_INFER_IDLE_TIMEOUT_MS, default 300 s), never a limit on a whole live stream.
base::HttpClient native_infer_http_client();

// The request the driver face sends for a completion request: the conversation flattened to
// text, the tools as contracts, the conversation gate's verdict and the named floor profiles.
tpa::InferRequest infer_request_from_completion(const llm::CompletionRequest& request);

// The manifest's "plix_tool_surface", else its "tool_surface" (a JSON null included).
std::optional<nlohmann::json> tool_surface_from_manifest_metadata(const std::map<std::string, nlohmann::json>& meta);

class NativeInferDriver final : public llm::LlmDriver {
 public:
  // The base address is stored normalised (no trailing "/", no "/tessik/v1/infer" suffix).
  NativeInferDriver(std::string base_url, std::optional<std::string> api_key, base::HttpClient client);

  const std::string& base_url() const { return base_url_; }

  // TESSIK_NATIVE_INFER_API_KEY, else TESSIK_API_KEY, trimmed; blank counts as unset.
  static std::optional<std::string> control_plane_api_key_from_env();
  // Provider on the inference server, agent on its stack, and TESSIK_INFER_SESSION_MODE unset,
  // blank or an on word.
  static bool infer_session_protocol_enabled(std::string_view provider, const std::optional<std::string>& provider_url,
                                             std::string_view model);

  // POST {base}/tessik/v1/infer
  boost::asio::awaitable<std::expected<tpa::InferResponse, llm::LlmError>> infer(tpa::InferRequest request) const;
  // With a sender: POST {base}/tessik/v1/infer/stream, phases and text pieces sent while the
  // answer streams in; without one, exactly `infer`.
  boost::asio::awaitable<std::expected<tpa::InferResponse, llm::LlmError>> infer_with_stream(
      tpa::InferRequest request, std::optional<llm::StreamSender> tx) const;
  boost::asio::awaitable<std::expected<tpa::InferSessionCreateResponse, llm::LlmError>> create_infer_session(
      tpa::InferSessionCreateBody body) const;
  // With a sender: POST .../session/{id}/stream; without: POST .../session/{id}/turn.
  boost::asio::awaitable<std::expected<tpa::InferResponse, llm::LlmError>> turn_infer_with_stream(
      base::Uuid session_id, tpa::InferSessionTurnRequest request, std::optional<llm::StreamSender> tx) const;
  boost::asio::awaitable<std::expected<tpa::InferSessionCreateResponse, llm::LlmError>> patch_infer_session(
      base::Uuid session_id, tpa::InferSessionPatchRequest request) const;
  // DELETE .../session/{id}[?tenant_id=...]; the outcome is not looked at.
  boost::asio::awaitable<void> delete_infer_session(base::Uuid session_id,
                                                    std::optional<std::string> tenant_id = std::nullopt) const;
  // The same delete, giving the answer's status, or nothing when no answer came.
  boost::asio::awaitable<std::optional<std::uint16_t>> try_delete_infer_session(
      base::Uuid session_id, std::optional<std::string> tenant_id = std::nullopt) const;

  // Reads an accepted event-stream answer to its final response.
  static boost::asio::awaitable<std::expected<tpa::InferResponse, llm::LlmError>> consume_infer_sse_stream(
      base::HttpStream& answer, const llm::StreamSender& tx);

  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override;
  boost::asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest& request, llm::StreamSender tx) override;

 private:
  base::HttpRequest make_request(std::string method, std::string path, std::optional<std::string> body) const;
  boost::asio::awaitable<std::expected<std::string, llm::LlmError>> send(base::HttpRequest request) const;
  boost::asio::awaitable<std::expected<tpa::InferResponse, llm::LlmError>> send_streamed(
      base::HttpRequest request, const llm::StreamSender& tx) const;

  std::string base_url_;
  std::optional<std::string> api_key_;
  base::HttpClient client_;
};

}  // namespace kestovan::runtime::drivers
