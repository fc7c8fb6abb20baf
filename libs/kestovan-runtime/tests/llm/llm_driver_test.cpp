#include "kestovan/runtime/llm/llm_driver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async.hpp"

namespace kestovan::runtime::llm {
namespace {

namespace asio = boost::asio;
using B = types::ContentBlock;

using kestovan::test::run;

class CannedDriver : public llm::LlmDriver {
 public:
  explicit CannedDriver(LlmResult r) : result_(std::move(r)) {}
  asio::awaitable<LlmResult> complete(const CompletionRequest&) override { co_return result_; }

 private:
  LlmResult result_;
};

CompletionResponse response_of(std::vector<B> blocks) {
  CompletionResponse r;
  r.content = std::move(blocks);
  r.stop_reason = types::StopReason::MaxTokens;
  r.usage.input_tokens = 3;
  r.usage.output_tokens = 5;
  return r;
}

std::vector<StreamEvent> drain(StreamReceiver& rx) {
  std::vector<StreamEvent> out;
  while (auto ev = rx.try_receive()) out.push_back(std::move(*ev));
  return out;
}

TEST(CompletionResponse, ContentAndText) {
  EXPECT_FALSE(response_of({}).has_any_content());
  EXPECT_FALSE(response_of({B::Text{""}}).has_any_content());
  EXPECT_FALSE(response_of({B::Thinking{""}, B::ToolResult{"id", "t", "out", false}}).has_any_content());
  EXPECT_TRUE(response_of({B::Thinking{"hmm"}}).has_any_content());
  EXPECT_TRUE(response_of({B::Image{"image/png", "AAAA"}}).has_any_content());
  EXPECT_TRUE(response_of({B::ToolUse{"1", "shell", nlohmann::json::object(), std::nullopt}}).has_any_content());

  auto r = response_of({B::Text{"Hello, "}, B::Thinking{"secret plan"}, B::Text{"world"}});
  EXPECT_EQ(r.text(), "Hello, world");
  EXPECT_EQ(response_of({B::Text{""}}).text(), "");
}

TEST(LlmError, DisplayTexts) {
  EXPECT_EQ(LlmError::http("connection reset").to_string(), "HTTP error: connection reset");
  EXPECT_EQ(LlmError::api(429, "slow down").to_string(), "API error (429): slow down");
  EXPECT_EQ(LlmError::rate_limited(1500).to_string(), "Rate limited, retry after 1500ms");
  EXPECT_EQ(LlmError::parse("bad json").to_string(), "Parse error: bad json");
  EXPECT_EQ(LlmError::missing_api_key("Set X").to_string(), "Missing API key: Set X");
  EXPECT_EQ(LlmError::overloaded(20).to_string(), "Model overloaded, retry after 20ms");
  EXPECT_EQ(LlmError::authentication_failed("bad key").to_string(), "Authentication failed: bad key");
  EXPECT_EQ(LlmError::model_not_found("gpt-9").to_string(), "Model not found: gpt-9");
}

TEST(SafeTruncate, NeverSplitsACharacter) {
  std::string text = "a\xC3\xA9";  // "a" then a two-byte letter
  EXPECT_EQ(safe_truncate_str(text, 2), "a");
  EXPECT_EQ(safe_truncate_str(text, 3), text);
  EXPECT_EQ(safe_truncate_str(text, 100), text);
  EXPECT_EQ(safe_truncate_str("", 0), "");
}

TEST(DefaultStream, ReplaysTheCompleteAnswer) {
  auto driver = std::make_shared<CannedDriver>(response_of({B::Text{"one "}, B::Thinking{"x"}, B::Text{"two"}}));
  auto [tx, rx] = make_stream_channel(8);
  auto result = run(driver->stream(CompletionRequest{}, std::move(tx)));
  ASSERT_TRUE(result.has_value());
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<TextDelta>(events[0]).text, "one two");
  auto done = std::get<ContentComplete>(events[1]);
  EXPECT_EQ(done.stop_reason, types::StopReason::MaxTokens);
  EXPECT_EQ(done.usage.output_tokens, 5u);
  // The driver's sender was the only one: the channel has ended.
  EXPECT_FALSE(run(rx.receive()).has_value());
}

TEST(DefaultStream, EmptyTextSendsOnlyCompletion) {
  auto driver = std::make_shared<CannedDriver>(response_of({B::Text{""}}));
  auto [tx, rx] = make_stream_channel(8);
  ASSERT_TRUE(run(driver->stream(CompletionRequest{}, std::move(tx))).has_value());
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ContentComplete>(events[0]));
}

TEST(DefaultStream, ErrorSendsNothingAndClosesTheChannel) {
  auto driver = std::make_shared<CannedDriver>(std::unexpected(LlmError::parse("boom")));
  auto [tx, rx] = make_stream_channel(8);
  auto result = run(driver->stream(CompletionRequest{}, std::move(tx)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Parse error: boom");
  EXPECT_FALSE(run(rx.receive()).has_value());
}

TEST(DefaultStream, ReceiverGoneStillReturnsResponse) {
  auto driver = std::make_shared<CannedDriver>(response_of({B::Text{"hi"}}));
  auto [tx, rx] = make_stream_channel(1);
  {
    auto gone = std::move(rx);
  }
  auto result = run(driver->stream(CompletionRequest{}, std::move(tx)));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text(), "hi");
}

TEST(StreamChannel, BoundedWithManyProducers) {
  auto [tx, rx] = make_stream_channel(2);
  asio::io_context ctx;
  std::vector<std::string> got;
  // Three producers, each sending more than fits in the buffer; the channel ends when the
  // last copy of the sender is gone.
  // Coroutine lambdas take their state as parameters: captures would not outlive co_spawn.
  auto produce = [](StreamSender sender, int p) -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      StreamEvent ev = TextDelta{std::to_string(p) + ":" + std::to_string(i)};
      co_await sender.send(std::move(ev));
    }
  };
  for (int p = 0; p < 3; ++p) asio::co_spawn(ctx, produce(tx, p), asio::detached);
  tx.reset();
  auto consume = [](StreamReceiver r, std::vector<std::string>* out) -> asio::awaitable<void> {
    while (auto ev = co_await r.receive()) out->push_back(std::get<TextDelta>(*ev).text);
  };
  asio::co_spawn(ctx, consume(std::move(rx), &got), asio::detached);
  ctx.run();
  EXPECT_EQ(got.size(), 12u);
}

}  // namespace
}  // namespace kestovan::runtime::llm
