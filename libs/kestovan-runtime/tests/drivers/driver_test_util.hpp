#pragma once
// Running driver calls to completion in a test, and collecting the streamed events.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "kestovan/runtime/drivers/retry.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "support/async.hpp"

namespace kestovan::runtime::drivers::testing {

using kestovan::test::run;

struct StreamRun {
  llm::LlmResult result;
  std::vector<llm::StreamEvent> events;
};

// Runs `stream` with a consumer draining the channel; `drop_receiver_after` (when set) lets
// the consumer stop and drop its end after that many events.
inline StreamRun run_stream(llm::LlmDriver& driver, llm::CompletionRequest request, std::size_t capacity = 64,
                            std::optional<std::size_t> drop_receiver_after = std::nullopt) {
  boost::asio::io_context ctx;
  auto [tx, rx] = llm::make_stream_channel(capacity);
  std::optional<llm::LlmResult> result;
  std::vector<llm::StreamEvent> events;
  boost::asio::co_spawn(
      ctx,
      [&, tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
        result.emplace(co_await driver.stream(std::move(request), std::move(tx)));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  boost::asio::co_spawn(
      ctx,
      [&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        llm::StreamReceiver local = std::move(rx);
        while (auto ev = co_await local.receive()) {
          events.push_back(std::move(*ev));
          if (drop_receiver_after && events.size() >= *drop_receiver_after) co_return;
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  return {std::move(*result), std::move(events)};
}

// Rate-limit waits shrink to nothing and are recorded in schedule milliseconds.
class FastRetries {
 public:
  FastRetries() {
    set_retry_wait_scale(0.0);
    set_retry_wait_observer([this](std::uint64_t ms) { waits.push_back(ms); });
  }
  ~FastRetries() {
    set_retry_wait_observer(nullptr);
    set_retry_wait_scale(std::nullopt);
  }
  std::vector<std::uint64_t> waits;
};

template <class E>
std::vector<E> events_of(const std::vector<llm::StreamEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events)
    if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
  return out;
}

// Kind names of the driver-produced events, in order ("text", "tool_start", ...).
inline std::vector<std::string> event_kinds(const std::vector<llm::StreamEvent>& events) {
  static const char* kNames[] = {"text",     "tool_start", "tool_input",  "tool_end",  "thinking",
                                 "complete", "phase",      "tool_result", "turn_meta", "plix"};
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(kNames[e.index()]);
  return out;
}

inline std::string joined_text(const std::vector<llm::StreamEvent>& events) {
  std::string out;
  for (const auto& e : events)
    if (auto* t = std::get_if<llm::TextDelta>(&e)) out += t->text;
  return out;
}

inline types::Message message(types::Role role, types::MessageContent content) {
  types::Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// A request for `model` with the given limits and history, everything else at its default.
inline llm::CompletionRequest request_for(std::string model, std::uint32_t max_tokens, float temperature,
                                          std::vector<types::Message> messages) {
  llm::CompletionRequest r;
  r.model = std::move(model);
  r.max_tokens = max_tokens;
  r.temperature = temperature;
  r.messages = std::move(messages);
  return r;
}

}  // namespace kestovan::runtime::drivers::testing
