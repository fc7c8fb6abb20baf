// The one interface every model call goes through. Provider drivers implement it, the
// fallback and metrics wrappers wrap it, and the agent loops hold drivers as shared objects of
// it without knowing which provider is behind them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/base/channel.hpp"
#include "kestovan/runtime/llm/tool_list.hpp"
#include "kestovan/types/message.hpp"
#include "kestovan/types/tool.hpp"
#include "plix/contracts/vitals.hpp"

namespace kestovan::runtime::llm {

struct ThinkingConfig {
  std::uint32_t budget_tokens = 0;
  bool stream_thinking = false;
  friend bool operator==(const ThinkingConfig&, const ThinkingConfig&) = default;
};

struct CompletionRequest {
  std::string model;
  std::vector<types::Message> messages;
  ToolList tools;
  std::uint32_t max_tokens = 4096;
  float temperature = 0.7f;
  std::optional<std::string> system;
  std::optional<ThinkingConfig> thinking;  // absent: extended thinking off
};

struct CompletionResponse {
  std::vector<types::ContentBlock> content;
  std::vector<types::ToolCall> tool_calls;
  types::StopReason stop_reason = types::StopReason::EndTurn;
  types::TokenUsage usage;
  // What the provider itself reported the call cost (an OpenAI-compatible `usage.cost`).
  std::optional<double> provider_cost_usd;
  // Filled by drivers that have them; the agent loops read them.
  std::optional<std::string> response_id;
  std::optional<std::vector<nlohmann::json>> provider_annotations;
  // The response's cognitive vitals: from token log-probabilities or from the text.
  std::optional<plix::contracts::CognitiveVitals> vitals;

  // A non-empty text or thinking block, an image or a tool use.
  bool has_any_content() const;
  // The text blocks joined with nothing between; thinking is left out.
  std::string text() const;
};

// ---- stream events ---------------------------------------------------------------------------

struct TextDelta {
  std::string text;
};
struct ToolUseStart {
  std::string id;
  std::string name;
};
struct ToolInputDelta {
  std::string text;
};
struct ToolUseEnd {
  std::string id;
  std::string name;
  nlohmann::json input;
};
struct ThinkingDelta {
  std::string text;
};
struct ContentComplete {
  types::StopReason stop_reason = types::StopReason::EndTurn;
  types::TokenUsage usage;
};
struct PhaseChange {
  std::string phase;
  std::optional<std::string> detail;
};
struct ToolExecutionResult {
  std::string id;
  std::string name;
  std::string result;
  bool is_error = false;
};
// End-of-turn efficiency figures. The streaming agent loop owns its contents (compression
// figures, adaptive-eco assessment and receipt, graph-memory receipt); drivers never send it.
struct TurnMetadata {
  nlohmann::json record = nlohmann::json::object();
};
struct PlixRuntimeTelemetry {
  nlohmann::json telemetry;
};

using StreamEvent = std::variant<TextDelta, ToolUseStart, ToolInputDelta, ToolUseEnd, ThinkingDelta, ContentComplete,
                                 PhaseChange, ToolExecutionResult, TurnMetadata, PlixRuntimeTelemetry>;

// The ends of a bounded multi-producer event channel. Copy the sender for every producer; the
// channel closes once the last copy is gone. A send whose receiver has gone reports false and
// is otherwise harmless: no driver call fails because of it.
using StreamSender = base::ChannelSender<StreamEvent>;
using StreamReceiver = base::ChannelReceiver<StreamEvent>;

std::pair<StreamSender, StreamReceiver> make_stream_channel(std::size_t capacity = 256);

// ---- errors ----------------------------------------------------------------------------------

struct LlmError {
  enum class Kind {
    Http,
    Api,
    RateLimited,
    Parse,
    MissingApiKey,
    Overloaded,
    AuthenticationFailed,
    ModelNotFound,
  };

  Kind kind = Kind::Http;
  std::uint16_t status = 0;          // Api
  std::string message;               // Http, Api, Parse, MissingApiKey, AuthenticationFailed, ModelNotFound
  std::uint64_t retry_after_ms = 0;  // RateLimited, Overloaded

  static LlmError http(std::string message);
  static LlmError api(std::uint16_t status, std::string message);
  static LlmError rate_limited(std::uint64_t retry_after_ms);
  static LlmError parse(std::string message);
  static LlmError missing_api_key(std::string message);
  static LlmError overloaded(std::uint64_t retry_after_ms);
  static LlmError authentication_failed(std::string message);
  static LlmError model_not_found(std::string message);

  // The fixed display text, e.g. "API error (429): slow down".
  std::string to_string() const;
  friend bool operator==(const LlmError&, const LlmError&) = default;
};

using LlmResult = std::expected<CompletionResponse, LlmError>;

// ---- the driver ------------------------------------------------------------------------------

// Implementations are shared across tasks and must be safe to call concurrently.
class LlmDriver {
 public:
  virtual ~LlmDriver() = default;

  // One non-streaming model call.
  virtual boost::asio::awaitable<LlmResult> complete(const CompletionRequest& request) = 0;

  // The same call, emitting events as they arrive and returning the whole response at the end.
  // Without native streaming the complete answer is replayed: one TextDelta with all of its
  // text (when there is any), then ContentComplete. Tool calls come only in the response.
  virtual boost::asio::awaitable<LlmResult> stream(const CompletionRequest& request, StreamSender tx);
};

using LlmDriverPtr = std::shared_ptr<LlmDriver>;

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view safe_truncate_str(std::string_view text, std::size_t max_bytes);

}  // namespace kestovan::runtime::llm

// Compiled once, in llm_driver.cpp.
extern template class kestovan::base::ChannelSender<kestovan::runtime::llm::StreamEvent>;
extern template class kestovan::base::ChannelReceiver<kestovan::runtime::llm::StreamEvent>;
