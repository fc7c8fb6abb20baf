#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>

#include "kestovan/base/log.hpp"
#include "kestovan/runtime/drivers/fallback.hpp"
#include "kestovan/runtime/drivers/instrumenting_llm.hpp"
#include "support/async.hpp"

namespace kestovan::runtime::drivers {
namespace {

namespace asio = boost::asio;

using kestovan::test::run;

// A driver that records the model it was asked for, streams some text, then answers or fails.
class ScriptedDriver : public llm::LlmDriver {
 public:
  ScriptedDriver(std::optional<llm::LlmError> error, std::vector<std::string> deltas = {})
      : error_(std::move(error)), deltas_(std::move(deltas)) {}
  asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override {
    seen_models.push_back(request.model);
    if (error_) co_return std::unexpected(*error_);
    llm::CompletionResponse r;
    r.content.push_back(types::ContentBlock::Text{"answer from " + request.model});
    co_return r;
  }
  asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest& request, llm::StreamSender tx) override {
    for (const auto& d : deltas_) {
      llm::StreamEvent ev = llm::TextDelta{d};
      co_await tx.send(std::move(ev));
    }
    auto r = co_await complete(std::move(request));
    co_return r;
  }
  std::vector<std::string> seen_models;

 private:
  std::optional<llm::LlmError> error_;
  std::vector<std::string> deltas_;
};

llm::CompletionRequest request(std::string model) {
  llm::CompletionRequest r;
  r.model = std::move(model);
  return r;
}

TEST(FallbackDriver, TriesTheChainInOrder) {
  auto a = std::make_shared<ScriptedDriver>(llm::LlmError::parse("bad"));
  auto b = std::make_shared<ScriptedDriver>(std::nullopt);
  FallbackDriver chain({{a, ""}, {b, "backup-model"}});
  auto r = run(chain.complete(request("primary")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text(), "answer from backup-model");
  EXPECT_EQ(a->seen_models, std::vector<std::string>{"primary"});
  EXPECT_EQ(b->seen_models, std::vector<std::string>{"backup-model"});

  auto busy = std::make_shared<ScriptedDriver>(llm::LlmError::rate_limited(10));
  auto over = std::make_shared<ScriptedDriver>(llm::LlmError::overloaded(20));
  FallbackDriver failing({{busy, ""}, {over, ""}});
  auto err = run(failing.complete(request("m")));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), llm::LlmError::overloaded(20));  // the last driver's error

  FallbackDriver empty({});
  auto none = run(empty.complete(request("m")));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "API error (0): No drivers configured in fallback chain");
  auto [tx, rx] = llm::make_stream_channel();
  EXPECT_FALSE(run(empty.stream(request("m"), std::move(tx))).has_value());
}

TEST(FallbackDriver, WarningsNameTheAttemptButNoKey) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto log = base::logger("runtime");
  log->sinks().push_back(sink);
  auto a =
      std::make_shared<ScriptedDriver>(llm::LlmError::api(401, "Incorrect API key provided: sk-live-abcdef123456"));
  auto b = std::make_shared<ScriptedDriver>(llm::LlmError::rate_limited(5));
  auto c = std::make_shared<ScriptedDriver>(std::nullopt);
  FallbackDriver chain({{a, "m-a"}, {b, ""}, {c, ""}});
  ASSERT_TRUE(run(chain.complete(request("m"))).has_value());
  log->sinks().pop_back();
  auto text = out.str();
  EXPECT_NE(text.find("Fallback driver failed, trying next driver_index=0 model=m-a"), std::string::npos) << text;
  EXPECT_NE(text.find("Driver rate-limited/overloaded, trying next fallback driver_index=1"), std::string::npos);
  EXPECT_EQ(text.find("abcdef123456"), std::string::npos) << text;
}

TEST(FallbackDriver, StreamKeepsEventsOfAFailedAttempt) {
  auto a = std::make_shared<ScriptedDriver>(llm::LlmError::http("reset"), std::vector<std::string>{"a1", "a2"});
  auto b = std::make_shared<ScriptedDriver>(std::nullopt, std::vector<std::string>{"b1"});
  FallbackDriver chain({{a, ""}, {b, ""}});
  auto [tx, rx] = llm::make_stream_channel(16);
  auto r = run(chain.stream(request("m"), std::move(tx)));
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> texts;
  while (auto ev = rx.try_receive()) texts.push_back(std::get<llm::TextDelta>(*ev).text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_FALSE(run(rx.receive()).has_value());  // every sender copy is gone
}

TEST(LlmCallMetrics, RenderAndLabels) {
  LlmCallMetrics empty;
  auto header = empty.render_prometheus();
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 10);
  EXPECT_TRUE(header.starts_with("# HELP llm_requests_total Total LLM HTTP requests started.\n"));

  auto metrics = std::make_shared<LlmCallMetrics>();
  auto c = metrics->agg("groq");
  c->requests = 1;
  c->in_flight = 1;
  metrics->on_request_end("groq", std::chrono::steady_clock::now() - std::chrono::milliseconds(1500), false);
  auto text = metrics->render_prometheus();
  EXPECT_NE(text.find("llm_requests_total{provider=\"groq\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("llm_errors_total{provider=\"groq\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("llm_in_flight{provider=\"groq\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("llm_latency_seconds_sum{provider=\"groq\"} 1.5"), std::string::npos);
  EXPECT_NE(text.find("llm_latency_seconds_count{provider=\"groq\"} 1\n"), std::string::npos);

  EXPECT_EQ(sanitize_provider_prometheus("my proxy/v1.2-x_y"), "my_proxy_v1.2-x_y");
  EXPECT_EQ(escape_label("a\"b\\c\nd"), "a\\\"b\\\\c_d");
}

TEST(InstrumentingLlmDriver, CountsCallsAndFailures) {
  auto metrics = std::make_shared<LlmCallMetrics>();
  InstrumentingLlmDriver ok("p", std::make_shared<ScriptedDriver>(std::nullopt), metrics);
  InstrumentingLlmDriver bad("p", std::make_shared<ScriptedDriver>(llm::LlmError::parse("x")), metrics);
  ASSERT_TRUE(run(ok.complete(request("m"))).has_value());
  ASSERT_FALSE(run(bad.complete(request("m"))).has_value());
  auto [tx, rx] = llm::make_stream_channel();
  ASSERT_TRUE(run(ok.stream(request("m"), std::move(tx))).has_value());
  auto c = metrics->agg("p");
  EXPECT_EQ(c->requests.load(), 3u);
  EXPECT_EQ(c->errors.load(), 1u);
  EXPECT_EQ(c->in_flight.load(), 0);
  EXPECT_EQ(c->latency_count.load(), 3u);
}

}  // namespace
}  // namespace kestovan::runtime::drivers
