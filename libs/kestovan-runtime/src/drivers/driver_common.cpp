#include "drivers/driver_common.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "drivers/stream_text.hpp"
#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"

namespace kestovan::runtime::drivers::detail {

llm::LlmError http_error(std::string message) { return llm::LlmError::http(std::move(message)); }
llm::LlmError api_error(std::uint16_t status, std::string message) {
  return llm::LlmError::api(status, std::move(message));
}
llm::LlmError rate_limited_error(std::uint64_t retry_after_ms) { return llm::LlmError::rate_limited(retry_after_ms); }
llm::LlmError overloaded_error(std::uint64_t retry_after_ms) { return llm::LlmError::overloaded(retry_after_ms); }
llm::LlmError parse_error(std::string message) { return llm::LlmError::parse(std::move(message)); }
llm::LlmError missing_api_key_error(std::string message) { return llm::LlmError::missing_api_key(std::move(message)); }
llm::LlmError authentication_failed_error(std::string message) {
  return llm::LlmError::authentication_failed(std::move(message));
}
llm::LlmError model_not_found_error(std::string message) { return llm::LlmError::model_not_found(std::move(message)); }
llm::LlmError empty_stream_error() {
  return llm::LlmError::parse("provider returned empty response: the stream ended without a readable event");
}
llm::LlmError oversized_stream_error() {
  return llm::LlmError::parse(
      fmt::format("stream line longer than {} MiB without a line end", DelimitedBuffer::kMaxPiece >> 20));
}

llm::LlmError too_deep_error(std::string_view what) {
  return llm::LlmError::parse(fmt::format("{} nested deeper than {} levels", what, base::kValueDepthLimit));
}
std::optional<llm::LlmError> check_json_depth(std::string_view text, std::string_view what) {
  if (!base::json_text_too_deep(text)) return std::nullopt;
  return too_deep_error(what);
}

llm::StreamEvent text_delta(std::string text) { return llm::TextDelta{std::move(text)}; }
llm::StreamEvent thinking_delta(std::string text) { return llm::ThinkingDelta{std::move(text)}; }
llm::StreamEvent tool_use_start(std::string id, std::string name) {
  return llm::ToolUseStart{std::move(id), std::move(name)};
}
llm::StreamEvent tool_input_delta(std::string text) { return llm::ToolInputDelta{std::move(text)}; }
llm::StreamEvent tool_use_end(std::string id, std::string name, Json input) {
  return llm::ToolUseEnd{std::move(id), std::move(name), std::move(input)};
}
llm::StreamEvent content_complete(types::StopReason stop, types::TokenUsage usage) {
  return llm::ContentComplete{stop, usage};
}

boost::asio::awaitable<void> emit(llm::StreamSender& tx, llm::StreamEvent event) {
  // A receiver that has gone makes the send report false; the call goes on regardless.
  (void)co_await tx.send(std::move(event));
}

namespace {

// No call may hang on a dead peer: connecting is bounded, and so are the wait for the answer's
// head and every silence inside its body. A slow but live stream is never cut.
constexpr std::chrono::milliseconds kConnectTimeout{30'000};
constexpr std::chrono::milliseconds kHeaderTimeout{600'000};
constexpr std::chrono::milliseconds kBodyIdleTimeout{300'000};

base::HttpClientOptions with_timeouts(base::HttpClientOptions o) {
  if (!o.connect_timeout) o.connect_timeout = kConnectTimeout;
  if (!o.header_timeout) o.header_timeout = kHeaderTimeout;
  if (!o.body_idle_timeout) o.body_idle_timeout = kBodyIdleTimeout;
  return o;
}

}  // namespace

base::HttpClient with_driver_timeouts(const base::HttpClient& client) {
  const auto& o = client.options();
  if (o.connect_timeout && o.header_timeout && o.body_idle_timeout) return client;
  auto derived = base::HttpClient::create(with_timeouts(o));
  return derived ? *derived : client;
}

base::HttpClient make_driver_client(std::string user_agent, std::optional<std::chrono::milliseconds> request_timeout) {
  base::HttpClientOptions o;
  o.user_agent = std::move(user_agent);
  o.request_timeout = request_timeout;
  auto c = base::HttpClient::create(with_timeouts(o));
  if (c) return *c;
  auto plain = base::HttpClient::create(with_timeouts(base::HttpClientOptions{}));
  return plain ? *plain : base::HttpClient();
}

boost::asio::awaitable<std::string> read_body_or_empty(base::HttpStream& stream) {
  auto body = co_await stream.read_all();
  co_return body ? std::move(*body) : std::string();
}

std::string describe_json_error(const nlohmann::json::exception& e, std::string_view text) {
  std::string what = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 5: ";
  // keep the reader's own description and state the position the usual way.
  std::string message = what;
  if (auto colon = what.find("]: "); colon != std::string::npos) message = what.substr(colon + 3);
  if (auto bracket = message.find("] "); message.starts_with("[json.exception") && bracket != std::string::npos)
    message = message.substr(bracket + 2);
  if (auto at = message.find(": "); message.starts_with("parse error") && at != std::string::npos)
    message = message.substr(at + 2);
  // The reader quotes what it last read, which may be any bytes the provider sent: the
  // message is shown and logged, so it stays valid text.
  message = base::utf8::escape_invalid(message);
  const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e);
  if (!pe) return message;
  std::size_t byte = pe->byte > 0 ? pe->byte - 1 : 0;
  if (byte > text.size()) byte = text.size();
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < byte; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Json f32_json(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return static_cast<double>(value);
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

std::string new_call_id() { return "call_" + base::Uuid::v4().to_simple(); }

const char* json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    default:
      return "value";
  }
}

bool is_u64(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

std::string invalid_type(const Json& v, std::string_view expected) {
  return std::string("invalid type: ") + json_type_name(v) + ", expected " + std::string(expected);
}

}  // namespace kestovan::runtime::drivers::detail
