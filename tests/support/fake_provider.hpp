// A scripted stand-in for the LLM vendors, speaking their real wire formats over loopback.
//
// One server answers every vendor path at once: OpenAI-compatible chat completions (JSON or SSE,
// chosen by the request's "stream" flag), Anthropic Messages (JSON or SSE event blocks), Gemini
// and Vertex AI `generateContent` / `streamGenerateContent?alt=sse`, and the GitHub Copilot token
// exchange. Model calls are answered from one script, in order, whichever vendor path is hit.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"

namespace kestovan::test {

enum class WireFormat { OpenAI, Anthropic, Gemini };

struct FakeToolCall {
  std::string id;  // ignored by Gemini, which sends no ids
  std::string name;
  nlohmann::json input = nlohmann::json::object();
};

// What the scripted model answers; each vendor encodes it in its own format.
struct FakeAnswer {
  std::string text;
  std::string thinking;  // OpenAI "reasoning_content", Anthropic thinking block, Gemini thought part
  std::vector<FakeToolCall> tool_calls;
  // The vendor's own finish / stop reason; empty picks the natural one ("stop" / "tool_calls",
  // "end_turn" / "tool_use", "STOP").
  std::string finish_reason;
  std::uint64_t input_tokens = 12;
  std::uint64_t output_tokens = 7;
  std::uint64_t cache_creation_tokens = 0;  // Anthropic only
  std::uint64_t cache_read_tokens = 0;      // Anthropic only
  bool include_usage = true;
  std::optional<double> cost;  // OpenAI "usage"."cost"
  // OpenAI "choices"[0]."logprobs" of a non-streamed answer, as sent ({"content": [{"token",
  // "logprob", "top_logprobs": [{"token", "logprob"}]}]}).
  std::optional<nlohmann::json> logprobs;
  std::optional<std::string> thought_signature;  // Gemini, on the text part
  // Raw Anthropic content blocks placed before the others (for example a "redacted_thinking"
  // block); streamed as their own start/stop pair.
  std::vector<nlohmann::json> extra_anthropic_blocks;
  // Characters (code points) per streamed text delta, and per tool-argument fragment.
  std::size_t delta_chars = 8;
};

// The scalar members at the top of a JSON object text ("model", "stream"), read without
// parsing the arrays and objects between them (a request's messages and its hundred-kilobyte
// tool table), which are only stepped over; null when the text is not an object. A provider is
// another machine: reading a request should cost the process the fake shares with the daemon
// next to nothing. What lies inside the containers is not checked.
nlohmann::json top_level_scalars(std::string_view text);

// One step of the script.
struct FakeReply {
  enum class Kind { Answer, Error, Raw };
  Kind kind = Kind::Answer;
  FakeAnswer answer;
  // Error: status, extra headers, body (empty: a vendor-shaped error object is generated).
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // Raw: sent exactly as given.
  ScriptedResponse raw;
  // Shaping of a streamed answer: 0 sends one chunk per event; otherwise the stream's bytes
  // are re-cut into chunks of this many bytes (cuts fall anywhere, also inside a character).
  std::size_t chunk_bytes = 0;
  // The stream breaks off (connection closed mid-body) after this many bytes.
  std::optional<std::size_t> cut_after_bytes;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds delay_between_chunks{0};
  // When valid, the answer waits until it is ready (see ScriptedResponse::hold).
  std::shared_future<void> hold;

  static FakeReply text(std::string text);
  static FakeReply with(FakeAnswer answer);
  static FakeReply tool_call(std::string name, nlohmann::json input, std::string id = "call_1");
  // A vendor-shaped error object unless `body` is given.
  static FakeReply error(unsigned status, std::string body = {}, HeaderList headers = {});
  // 429 (or 529 / 503) with a Retry-After header.
  static FakeReply rate_limited(unsigned status = 429, unsigned retry_after_secs = 1);
  // A CDN outage page in HTML.
  static FakeReply html_outage(unsigned status = 502);
  static FakeReply raw_response(ScriptedResponse response);

  FakeReply& split_every(std::size_t bytes) {
    chunk_bytes = bytes;
    return *this;
  }
  FakeReply& cut_after(std::size_t bytes) {
    cut_after_bytes = bytes;
    return *this;
  }
};

// Wire encoders, usable without a server (benchmarks, parser tests).
std::string encode_json(WireFormat format, const FakeAnswer& answer, const std::string& model = "fake-model");
// The SSE byte stream of the answer.
std::string encode_sse(WireFormat format, const FakeAnswer& answer, const std::string& model = "fake-model");
// The SSE stream as one string per event (each ending with its blank line).
std::vector<std::string> encode_sse_events(WireFormat format, const FakeAnswer& answer,
                                           const std::string& model = "fake-model");
// Vendor-shaped error bodies.
std::string openai_error_body(const std::string& message, const std::string& type = "invalid_request_error",
                              const std::string& code = {});
std::string anthropic_error_body(const std::string& type, const std::string& message);
std::string gemini_error_body(int code, const std::string& message, const std::string& status);
// The answer of the Copilot token endpoint.
ScriptedResponse copilot_token_response(const std::string& token, std::optional<std::int64_t> expires_at);

class FakeProvider {
 public:
  FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:<port>" (Anthropic, Gemini, Vertex, Copilot token host)
  std::string base_url() const { return server_.base_url(); }
  // "http://127.0.0.1:<port>/v1" (OpenAI-compatible)
  std::string openai_base_url() const { return server_.base_url() + "/v1"; }

  // Appends a model answer to the script.
  void push(FakeReply reply);
  std::size_t pending() const;

  // Appends an answer of the Copilot token endpoint; the last one keeps being served.
  void push_copilot_exchange(ScriptedResponse response);

  // Every request received (model calls and token exchanges), in order.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Model calls only.
  std::vector<RecordedRequest> model_calls() const;
  // The JSON body of the i-th model call.
  nlohmann::json body(std::size_t i) const;

  HttpTestServer& server() { return server_; }

 private:
  ScriptedResponse dispatch(const RecordedRequest& req);

  mutable std::mutex mu_;
  std::deque<FakeReply> script_;
  std::deque<ScriptedResponse> copilot_;
  // Last, so it is built after the script it serves and stopped before the script goes.
  HttpTestServer server_;
};

}  // namespace kestovan::test
