#pragma once
// Pieces every HTTP and command-line driver shares: error and event construction, the HTTP
// client time-outs, reading error bodies, JSON reader messages and small JSON helpers.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers::detail {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

llm::LlmError http_error(std::string message);
llm::LlmError api_error(std::uint16_t status, std::string message);
llm::LlmError rate_limited_error(std::uint64_t retry_after_ms);
llm::LlmError overloaded_error(std::uint64_t retry_after_ms);
llm::LlmError parse_error(std::string message);
llm::LlmError missing_api_key_error(std::string message);
llm::LlmError authentication_failed_error(std::string message);
llm::LlmError model_not_found_error(std::string message);
// A streamed answer that ended without one event the driver could read: a failed call, never
// an empty success. Worded so that classification treats it as a provider failing for now.
llm::LlmError empty_stream_error();
// A streamed line or event that grew past the buffer's bound without its end.
llm::LlmError oversized_stream_error();
// A reply whose JSON nests deeper than the bound of every value (`what` names the part, such
// as "reply" or "tool call arguments"): later code would walk such a value by recursion.
llm::LlmError too_deep_error(std::string_view what);
// That error when the JSON text `text` nests too deep.
std::optional<llm::LlmError> check_json_depth(std::string_view text, std::string_view what);

llm::StreamEvent text_delta(std::string text);
llm::StreamEvent thinking_delta(std::string text);
llm::StreamEvent tool_use_start(std::string id, std::string name);
llm::StreamEvent tool_input_delta(std::string text);
llm::StreamEvent tool_use_end(std::string id, std::string name, Json input);
llm::StreamEvent content_complete(types::StopReason stop, types::TokenUsage usage);

// Sends one event; a receiver that has gone is ignored.
boost::asio::awaitable<void> emit(llm::StreamSender& tx, llm::StreamEvent event);

// Feeds a streamed answer to `reader` chunk by chunk, sending its events as they come, and
// returns what the reader makes of the whole. The reader offers feed, take_events, error and
// finish (the drivers' stream readers).
template <class Reader>
boost::asio::awaitable<llm::LlmResult> drain_stream(base::HttpStream& stream, Reader& reader, llm::StreamSender& tx) {
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) co_return std::unexpected(http_error(chunk.error().message));
    if (!*chunk) break;
    reader.feed(**chunk);
    for (auto& ev : reader.take_events()) co_await emit(tx, std::move(ev));
    if (reader.error()) co_return std::unexpected(*reader.error());
  }
  auto resp = reader.finish();
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  for (auto& ev : reader.take_events()) co_await emit(tx, std::move(ev));
  co_return std::move(*resp);
}

// The client with connect and read time-outs filled in where its options leave them unset,
// so no call can hang on a dead connection. Shares the process-wide connection pool.
base::HttpClient with_driver_timeouts(const base::HttpClient& client);
// A client of its own for drivers that build one (user agent and the same time-outs).
base::HttpClient make_driver_client(std::string user_agent,
                                    std::optional<std::chrono::milliseconds> request_timeout = std::nullopt);

// The body of a failed answer as text; "" when it cannot be read.
boost::asio::awaitable<std::string> read_body_or_empty(base::HttpStream& stream);

// The JSON reader's message for `text`, as "{message} at line {l} column {c}".
std::string describe_json_error(const nlohmann::json::exception& e, std::string_view text);

// A 32-bit float as the shortest decimal that reads back to it (0.7f is written 0.7).
Json f32_json(float value);

// "call_" + 32 hex digits of a random version-4 UUID.
std::string new_call_id();

// Reading helpers for typed answer records: errors carry the reader's texts.
struct ReadError {
  std::string message;
};
const char* json_type_name(const Json& v);
// An integer that reads as an unsigned 64-bit count (not negative).
bool is_u64(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);

}  // namespace kestovan::runtime::drivers::detail
