#include "kestovan/runtime/llm/llm_driver.hpp"

#include <fmt/format.h>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::llm {

namespace asio = boost::asio;

// ---- CompletionResponse ----------------------------------------------------------------------

bool CompletionResponse::has_any_content() const {
  using B = types::ContentBlock;
  for (const auto& block : content) {
    if (auto* t = block.get_if<B::Text>()) {
      if (!t->text.empty()) return true;
    } else if (auto* th = block.get_if<B::Thinking>()) {
      if (!th->thinking.empty()) return true;
    } else if (block.get_if<B::Image>() || block.get_if<B::ToolUse>()) {
      return true;
    }
  }
  return false;
}

std::string CompletionResponse::text() const {
  std::string out;
  for (const auto& block : content) {
    if (auto* t = block.get_if<types::ContentBlock::Text>()) out += t->text;
  }
  return out;
}

// ---- LlmError --------------------------------------------------------------------------------

LlmError LlmError::http(std::string m) { return {Kind::Http, 0, std::move(m), 0}; }
LlmError LlmError::api(std::uint16_t s, std::string m) { return {Kind::Api, s, std::move(m), 0}; }
LlmError LlmError::rate_limited(std::uint64_t ms) { return {Kind::RateLimited, 0, {}, ms}; }
LlmError LlmError::parse(std::string m) { return {Kind::Parse, 0, std::move(m), 0}; }
LlmError LlmError::missing_api_key(std::string m) { return {Kind::MissingApiKey, 0, std::move(m), 0}; }
LlmError LlmError::overloaded(std::uint64_t ms) { return {Kind::Overloaded, 0, {}, ms}; }
LlmError LlmError::authentication_failed(std::string m) { return {Kind::AuthenticationFailed, 0, std::move(m), 0}; }
LlmError LlmError::model_not_found(std::string m) { return {Kind::ModelNotFound, 0, std::move(m), 0}; }

std::string LlmError::to_string() const {
  switch (kind) {
    case Kind::Http:
      return fmt::format("HTTP error: {}", message);
    case Kind::Api:
      return fmt::format("API error ({}): {}", status, message);
    case Kind::RateLimited:
      return fmt::format("Rate limited, retry after {}ms", retry_after_ms);
    case Kind::Parse:
      return fmt::format("Parse error: {}", message);
    case Kind::MissingApiKey:
      return fmt::format("Missing API key: {}", message);
    case Kind::Overloaded:
      return fmt::format("Model overloaded, retry after {}ms", retry_after_ms);
    case Kind::AuthenticationFailed:
      return fmt::format("Authentication failed: {}", message);
    case Kind::ModelNotFound:
      return fmt::format("Model not found: {}", message);
  }
  return message;
}

std::string_view safe_truncate_str(std::string_view text, std::size_t max_bytes) {
  return base::utf8::truncate(text, max_bytes);
}

// ---- stream channel --------------------------------------------------------------------------

std::pair<StreamSender, StreamReceiver> make_stream_channel(std::size_t capacity) {
  return base::make_channel<StreamEvent>(capacity);
}

// ---- default streaming -----------------------------------------------------------------------

asio::awaitable<LlmResult> LlmDriver::stream(const CompletionRequest& request, StreamSender tx) {
  auto result = co_await complete(std::move(request));
  if (!result) {
    tx.reset();
    co_return result;
  }
  // Events are built as named values: GCC 12 mishandles temporaries bound to references
  // inside a co_await expression.
  std::string text = result->text();
  if (!text.empty()) {
    StreamEvent delta = TextDelta{std::move(text)};
    co_await tx.send(std::move(delta));
  }
  StreamEvent done = ContentComplete{result->stop_reason, result->usage};
  co_await tx.send(std::move(done));
  tx.reset();
  co_return result;
}

}  // namespace kestovan::runtime::llm

template class kestovan::base::ChannelSender<kestovan::runtime::llm::StreamEvent>;
template class kestovan::base::ChannelReceiver<kestovan::runtime::llm::StreamEvent>;
