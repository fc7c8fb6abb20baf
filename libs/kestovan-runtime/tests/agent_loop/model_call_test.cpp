// Model calls with retries and fallbacks, through real drivers against the fake provider.
#include "kestovan/runtime/agent_loop/model_call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_loop/fakes.hpp"
#include "drivers/driver_test_util.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using drivers::testing::events_of;
using drivers::testing::FastRetries;
using test::EnvGuard;
using test::FakeProvider;
using test::FakeReply;
using test::LogCapture;
using test::run;

// Back-off waits of the loop layer, recorded in schedule milliseconds and not slept.
class FastBackoff {
 public:
  FastBackoff() {
    set_model_call_wait_scale(0.0);
    set_model_call_wait_observer([this](std::uint64_t ms) { waits.push_back(ms); });
  }
  ~FastBackoff() {
    set_model_call_wait_observer(nullptr);
    set_model_call_wait_scale(std::nullopt);
  }
  std::vector<std::uint64_t> waits;
};

llm::CompletionRequest request(std::string model = "gpt-primary") {
  llm::CompletionRequest r;
  r.model = std::move(model);
  r.messages.push_back(types::Message::user("hi"));
  r.system = "be brief";
  return r;
}

llm::LlmDriverPtr driver_at(std::string provider, std::string key, std::string base_url) {
  drivers::DriverConfig c;
  c.provider = std::move(provider);
  c.api_key = std::move(key);
  c.base_url = std::move(base_url);
  return *drivers::create_driver(c);
}
llm::LlmDriverPtr openai_driver(const FakeProvider& fake) {
  return driver_at("openai", "sk-test", fake.openai_base_url());
}
llm::LlmDriverPtr anthropic_driver(const FakeProvider& fake) {
  return driver_at("anthropic", "sk-ant-test", fake.base_url());
}

void push_n(FakeProvider& fake, int n, const FakeReply& reply) {
  for (int i = 0; i < n; ++i) fake.push(reply);
}

std::vector<std::string> requested_models(const FakeProvider& fake) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < fake.model_calls().size(); ++i) out.push_back(fake.body(i)["model"].get<std::string>());
  return out;
}

// Every test keeps its retries instant and its keys under control.
class ModelCallTest : public ::testing::Test {
 protected:
  FastRetries driver_retries;
  FastBackoff backoff;
  EnvGuard openrouter_key{"OPENROUTER_API_KEY", "sk-or-test"};
  EnvGuard groq_key{"GROQ_API_KEY", std::nullopt};
  FakeProvider fake;
  fakes::FakeKernel kernel;
  std::vector<types::FallbackModel> no_fallbacks;

  // A kernel whose URL overrides send the free OpenRouter models to the fake provider.
  AdhocDriverContext kernel_context() {
    kernel.provider_urls["openrouter"] = fake.openai_base_url();
    return AdhocDriverContext{nullptr, &kernel, std::nullopt};
  }
};

TEST_F(ModelCallTest, PrimaryThatAnswersIsCalledOnceWithoutFallback) {
  fake.push(FakeReply::text("hello"));
  auto driver = openai_driver(fake);
  auto now = llm::ProviderCooldown::Clock::now();
  llm::ProviderCooldown cooldown({}, [&] { return now; });
  cooldown.record_failure("openai", false);
  now += std::chrono::seconds(11);  // past the cooldown: one probe may go through
  auto ctx = kernel_context();
  LogCapture log("runtime");
  auto r = run(call_with_retry(*driver, request(), no_fallbacks, ctx, "openai", &cooldown));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->response.text(), "hello");
  EXPECT_FALSE(r->fallback);
  EXPECT_EQ(fake.model_calls().size(), 1u);
  EXPECT_NE(log.text().find("debug Allowing probe request through circuit breaker provider=openai"), std::string::npos);
  // The success closed the circuit the earlier failure had opened.
  EXPECT_EQ(cooldown.state("openai")->error_count, 0u);
}

TEST_F(ModelCallTest, RateLimitsOutlastingRetriesFallToTheFreeModels) {
  // Four loop attempts, each a driver call that itself meets four 429 answers.
  push_n(fake, 16, FakeReply::rate_limited(429, 1));
  fake.push(FakeReply::text("free answer"));
  auto driver = openai_driver(fake);
  llm::ProviderCooldown cooldown({});
  auto ctx = kernel_context();
  auto r = run(call_with_retry(*driver, request(), no_fallbacks, ctx, "openai", &cooldown));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->response.text(), "free answer");
  ASSERT_TRUE(r->fallback);
  EXPECT_EQ(*r->fallback, (LlmFallbackUsed{"OpenRouter free-tier model (primary rate limited or overloaded)",
                                           "openrouter", "stepfun/step-3.5-flash:free"}));
  // The driver gives up with a retry-after of 5000 ms, longer than 1000, 2000 and 4000.
  EXPECT_EQ(backoff.waits, (std::vector<std::uint64_t>{5000, 5000, 5000}));
  auto models = requested_models(fake);
  ASSERT_EQ(models.size(), 17u);
  EXPECT_EQ(models.back(), "stepfun/step-3.5-flash:free");
  EXPECT_EQ(cooldown.state("openai")->error_count, 1u);
  // The free model's driver is asked of the kernel with permission prompts left on.
  auto asked = kernel.driver_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].provider, "openrouter");
  EXPECT_EQ(asked[0].api_key, std::optional<std::string>("sk-or-test"));
  EXPECT_FALSE(asked[0].base_url);
  EXPECT_FALSE(asked[0].skip_permissions);
}

TEST_F(ModelCallTest, RateLimitedEverywhereGivesTheRetryCountText) {
  push_n(fake, 16 + 8, FakeReply::rate_limited(429, 1));
  auto driver = openai_driver(fake);
  auto ctx = kernel_context();
  auto r = run(call_with_retry(*driver, request(), no_fallbacks, ctx, "openai", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "LLM driver error: Rate limited after 3 retries");
  auto models = requested_models(fake);
  ASSERT_EQ(models.size(), 24u);
  EXPECT_EQ(models[16], "stepfun/step-3.5-flash:free");
  EXPECT_EQ(models[20], "meta-llama/llama-3.1-8b-instruct:free");
}

TEST_F(ModelCallTest, OverloadOfALocalProviderNeverLeavesTheMachine) {
  push_n(fake, 16, FakeReply::error(529, test::anthropic_error_body("overloaded_error", "Overloaded")));
  auto driver = anthropic_driver(fake);
  auto ctx = kernel_context();
  // The primary's endpoint is the loopback fake: the free cloud models are skipped.
  ctx.primary_base_url = fake.base_url();
  auto r = run(call_with_retry(*driver, request(), no_fallbacks, ctx, "anthropic", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "LLM driver error: Model overloaded after 3 retries");
  EXPECT_EQ(fake.model_calls().size(), 16u);
  EXPECT_TRUE(kernel.driver_requests().empty());
}

TEST_F(ModelCallTest, TransportFailureIsNotRetried) {
  test::ScriptedResponse dropped;
  dropped.drop_connection = true;
  fake.push(FakeReply::raw_response(dropped));
  auto driver = openai_driver(fake);
  auto ctx = kernel_context();
  auto r = run(call_with_retry(*driver, request(), no_fallbacks, ctx, "openai", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(fake.model_calls().size(), 1u);
  EXPECT_TRUE(backoff.waits.empty());
  EXPECT_TRUE(kernel.driver_requests().empty());
}

TEST_F(ModelCallTest, ModelNotFoundWalksTheFallbacksInOrder) {
  EnvGuard fallback_key("TEST_FALLBACK_KEY", "sk-fallback");
  fake.push(FakeReply::error(404, R"({"error":{"message":"model gpt-primary does not exist"}})"));
  fake.push(FakeReply::text("from fallback"));
  auto driver = openai_driver(fake);
  std::vector<types::FallbackModel> fallbacks = {
      {"groq", "llama-3.3-70b-versatile", std::nullopt, std::nullopt},  // no key: cannot be built
      {"openai", "openai/gpt-fallback", std::string("TEST_FALLBACK_KEY"), fake.openai_base_url()},
  };
  LogCapture log("runtime");
  AdhocDriverContext ctx;  // no kernel: drivers are built directly
  auto r = run(call_with_retry(*driver, request(), fallbacks, ctx, "openai", nullptr));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->response.text(), "from fallback");
  EXPECT_EQ(*r->fallback, (LlmFallbackUsed{"Fallback openai/openai/gpt-fallback (primary model not found)", "openai",
                                           "openai/gpt-fallback"}));
  // The fallback's model goes out as written in the manifest, with its own key.
  EXPECT_EQ(requested_models(fake), (std::vector<std::string>{"gpt-primary", "openai/gpt-fallback"}));
  EXPECT_EQ(fake.model_calls()[1].header("Authorization"), std::optional<std::string>("Bearer sk-fallback"));
  auto text = log.text();
  EXPECT_NE(text.find("warning Primary model not found, trying 2 fallback model(s)"), std::string::npos);
  EXPECT_NE(text.find("warning Failed to create fallback driver, skipping fallback_index=0 provider=groq"),
            std::string::npos);
  EXPECT_NE(text.find("warning Trying fallback model fallback_index=1 provider=openai"), std::string::npos);
  EXPECT_NE(text.find("info Fallback model succeeded fallback_index=1"), std::string::npos);
}

TEST_F(ModelCallTest, ModelNotFoundWithFailingOrNoFallbacksGivesTheSanitisedText) {
  const std::string body = R"({"error":{"message":"model gpt-primary does not exist"}})";
  const std::string expected = "LLM driver error: Model not found: " + body;
  {
    fake.push(FakeReply::error(404, body));
    fake.push(FakeReply::error(404, body));
    auto driver = openai_driver(fake);
    std::vector<types::FallbackModel> fallbacks = {
        {"openai", "gpt-other", std::nullopt, fake.openai_base_url()},
    };
    EnvGuard key("OPENAI_API_KEY", "sk-env");
    AdhocDriverContext ctx;
    auto r = run(call_with_retry(*driver, request(), fallbacks, ctx, "openai", nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), expected);
    EXPECT_EQ(fake.model_calls().size(), 2u);
  }
  {
    FakeProvider fresh;
    fresh.push(FakeReply::error(404, body));
    auto driver = openai_driver(fresh);
    LogCapture log("runtime");
    AdhocDriverContext ctx;
    auto r = run(call_with_retry(*driver, request(), no_fallbacks, ctx, "openai", nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), expected);
    EXPECT_EQ(log.text().find("Primary model not found"), std::string::npos);
  }
}

TEST_F(ModelCallTest, FallbackDriversComeFromTheKernelWithPromptsLeftOn) {
  EnvGuard key("TEST_FALLBACK_KEY", "sk-fallback");
  fake.push(FakeReply::error(404, R"({"error":{"message":"no such model"}})"));
  fake.push(FakeReply::text("ok"));
  auto driver = openai_driver(fake);
  std::vector<types::FallbackModel> fallbacks = {{"claude-code", "sonnet", std::nullopt, std::string("/no/such/cli")},
                                                 {"openai", "gpt-fb", std::string("TEST_FALLBACK_KEY"), std::nullopt}};
  auto ctx = kernel_context();
  kernel.provider_urls["openai"] = fake.openai_base_url();
  auto r = run(call_with_retry(*driver, request(), fallbacks, ctx, "openai", nullptr));
  ASSERT_TRUE(r) << r.error();
  auto asked = kernel.driver_requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].provider, "claude-code");
  EXPECT_FALSE(asked[0].skip_permissions);  // a command-line fallback keeps its permission prompts
  EXPECT_EQ(asked[1].api_key, std::optional<std::string>("sk-fallback"));
  EXPECT_FALSE(asked[1].model);
  EXPECT_FALSE(asked[1].skip_permissions);
}

TEST_F(ModelCallTest, FormatFailureShowsTheRawTextWithKeysRedacted) {
  fake.push(FakeReply::error(400, R"({"error":{"message":"invalid request for key sk-live-abcdef123456"}})"));
  auto driver = openai_driver(fake);
  llm::ProviderCooldown cooldown({});
  AdhocDriverContext ctx;
  LogCapture log("runtime");
  auto r = run(call_with_retry(*driver, request(), no_fallbacks, ctx, "openai", &cooldown));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "LLM driver error: Request failed: {\"error\":{\"message\":\"invalid request for key <redacted>\"}} "
            "\u2014 raw: API error (400): {\"error\":{\"message\":\"invalid request for key <redacted>\"}}");
  EXPECT_EQ(r.error().to_string().find("abcdef123456"), std::string::npos);
  EXPECT_EQ(log.text().find("abcdef123456"), std::string::npos);
  EXPECT_NE(log.text().find("warning LLM error classified: Request failed"), std::string::npos);
  EXPECT_EQ(cooldown.state("openai")->error_count, 1u);
}

TEST_F(ModelCallTest, CooldownRefusesBeforeAnyCall) {
  auto now = llm::ProviderCooldown::Clock::now();
  llm::CooldownConfig config;
  config.probe_enabled = false;
  llm::ProviderCooldown cooldown(config, [&] { return now; });
  cooldown.record_failure("openai", false);
  auto driver = openai_driver(fake);
  AdhocDriverContext ctx;
  auto r = run(call_with_retry(*driver, request(), no_fallbacks, ctx, "openai", &cooldown));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "LLM driver error: Provider 'openai' is in cooldown (error cooldown (1 errors)). Retry in 10s.");
  EXPECT_TRUE(fake.model_calls().empty());
  // Without a provider id the tracker is neither asked nor told.
  fake.push(FakeReply::text("ok"));
  auto again = run(call_with_retry(*driver, request(), no_fallbacks, ctx, std::nullopt, &cooldown));
  ASSERT_TRUE(again);
  EXPECT_EQ(cooldown.state("openai")->error_count, 1u);
}

// ---- the back-off schedule, with a scripted driver ---------------------------------------

// Answers from a script of errors, then text; streams a text delta per scripted chunk first.
class ScriptedDriver : public llm::LlmDriver {
 public:
  struct Step {
    std::vector<std::string> chunks;
    std::optional<llm::LlmError> error;
  };
  std::vector<Step> steps;
  std::size_t calls = 0;

  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest&) override { co_return next(); }
  boost::asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest&, llm::StreamSender tx) override {
    const auto& step = steps.at(std::min(calls, steps.size() - 1));
    for (const auto& c : step.chunks) {
      llm::StreamEvent event = llm::TextDelta{c};  // named: g++ 12 mangles temporaries inside co_await
      co_await tx.send(std::move(event));
    }
    co_return next();
  }

 private:
  llm::LlmResult next() {
    const auto& step = steps.at(std::min(calls, steps.size() - 1));
    ++calls;
    if (step.error) return std::unexpected(*step.error);
    llm::CompletionResponse r;
    std::string text;
    for (const auto& c : step.chunks) text += c;
    r.content.push_back(types::ContentBlock::Text{text, std::nullopt});
    return r;
  }
};

TEST_F(ModelCallTest, BackoffDoublesFromOneSecondAndHonoursLongerRetryAfter) {
  ScriptedDriver driver;
  driver.steps = {{{}, llm::LlmError::rate_limited(0)},
                  {{}, llm::LlmError::rate_limited(5000)},
                  {{}, llm::LlmError::overloaded(0)},
                  {{"done"}, std::nullopt}};
  AdhocDriverContext ctx;
  auto r = run(call_with_retry(driver, request(), no_fallbacks, ctx, "openai", nullptr));
  ASSERT_TRUE(r);
  EXPECT_EQ(driver.calls, 4u);
  EXPECT_EQ(backoff.waits, (std::vector<std::uint64_t>{1000, 5000, 4000}));
}

// ---- streaming ---------------------------------------------------------------------------

struct Streamed {
  ModelCallResult result;
  std::vector<llm::StreamEvent> events;
};

Streamed stream_call(llm::LlmDriver& driver, std::span<const types::FallbackModel> fallbacks,
                     const AdhocDriverContext& ctx, std::optional<std::string> provider) {
  boost::asio::io_context io;
  auto [tx, rx] = llm::make_stream_channel(256);
  std::optional<ModelCallResult> result;
  std::vector<llm::StreamEvent> events;
  boost::asio::co_spawn(
      io,
      [&, tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
        result.emplace(co_await stream_with_retry(driver, request(), std::move(tx), fallbacks, ctx, provider, nullptr));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  boost::asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        llm::StreamReceiver local = std::move(rx);
        while (auto ev = co_await local.receive()) events.push_back(std::move(*ev));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return {std::move(*result), std::move(events)};
}

std::vector<std::string> texts(const std::vector<llm::StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& d : events_of<llm::TextDelta>(events)) out.push_back(d.text);
  return out;
}

TEST_F(ModelCallTest, StreamKeepsTheFailedAttemptsEventsBeforeTheRetry) {
  ScriptedDriver driver;
  driver.steps = {{{"par", "tial"}, llm::LlmError::rate_limited(0)}, {{"whole"}, std::nullopt}};
  AdhocDriverContext ctx;
  auto s = stream_call(driver, no_fallbacks, ctx, "openai");
  ASSERT_TRUE(s.result);
  EXPECT_EQ(texts(s.events), (std::vector<std::string>{"par", "tial", "whole"}));
  EXPECT_EQ(backoff.waits, (std::vector<std::uint64_t>{1000}));
}

TEST_F(ModelCallTest, StreamRetriesARealRateLimitAndStreamsTheAnswer) {
  push_n(fake, 4, FakeReply::rate_limited(429, 1));
  test::FakeAnswer answer;
  answer.text = "streamed reply";
  answer.delta_chars = 5;
  fake.push(FakeReply::with(answer));
  auto driver = openai_driver(fake);
  auto ctx = kernel_context();
  auto s = stream_call(*driver, no_fallbacks, ctx, "openai");
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(s.result->response.text(), "streamed reply");
  EXPECT_FALSE(s.result->fallback);
  EXPECT_EQ(texts(s.events), (std::vector<std::string>{"strea", "med r", "eply"}));
  EXPECT_EQ(backoff.waits, (std::vector<std::uint64_t>{5000}));
}

TEST_F(ModelCallTest, StreamFallbackStreamsIntoTheSameChannel) {
  fake.push(FakeReply::error(404, R"({"error":{"message":"no such model"}})"));
  fake.push(FakeReply::text("fallback words"));
  auto driver = openai_driver(fake);
  std::vector<types::FallbackModel> fallbacks = {{"openai", "gpt-fb", std::nullopt, fake.openai_base_url()}};
  EnvGuard key("OPENAI_API_KEY", "sk-env");
  AdhocDriverContext ctx;
  LogCapture log("runtime");
  auto s = stream_call(*driver, fallbacks, ctx, "openai");
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(*s.result->fallback,
            (LlmFallbackUsed{"Fallback openai/gpt-fb (primary model not found)", "openai", "gpt-fb"}));
  std::string joined;
  for (const auto& t : texts(s.events)) joined += t;
  EXPECT_EQ(joined, "fallback words");
  EXPECT_NE(log.text().find("warning Primary model not found (stream), trying 1 fallback model(s)"), std::string::npos);
  EXPECT_NE(log.text().find("info Fallback model succeeded (stream)"), std::string::npos);
}

TEST_F(ModelCallTest, StreamFailureTextsEqualThoseOfThePlainCall) {
  ScriptedDriver plain;
  plain.steps = {{{}, llm::LlmError::overloaded(0)}};
  ScriptedDriver streamed;
  streamed.steps = {{{"x"}, llm::LlmError::overloaded(0)}};
  auto ctx = kernel_context();
  kernel.provider_urls.erase("openrouter");
  // No OpenRouter key: the free layer cannot start, and the primary's text stands.
  EnvGuard no_key("OPENROUTER_API_KEY", std::nullopt);
  auto a = run(call_with_retry(plain, request(), no_fallbacks, ctx, "openai", nullptr));
  auto s = stream_call(streamed, no_fallbacks, ctx, "openai");
  ASSERT_FALSE(a);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(a.error().to_string(), "LLM driver error: Model overloaded after 3 retries");
  EXPECT_EQ(s.result.error(), a.error());
  // Only what the driver sent went through the channel: one chunk per attempt.
  EXPECT_EQ(texts(s.events), (std::vector<std::string>{"x", "x", "x", "x"}));
}

// ---- small operations --------------------------------------------------------------------

TEST(StripProviderPrefix, RemovesOneLeadingPrefix) {
  struct Case {
    const char* model;
    const char* provider;
    const char* expected;
  };
  const Case cases[] = {
      {"openrouter/meta-llama/x", "openrouter", "meta-llama/x"},
      {"ollama:llama3", "ollama", "llama3"},
      {"gpt-4o", "openai", "gpt-4o"},
      {"openai-gpt", "openai", "openai-gpt"},
      {"a/b:c", "a", "b:c"},
      {"openrouter/", "openrouter", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_provider_prefix(c.model, c.provider), c.expected) << c.model;
}

TEST(PrimaryProviderIsLocal, KeylessCatalogEntriesAndPrivateEndpoints) {
  fakes::FakeKernel kernel;
  kernel.provider_urls["openai"] = "http://192.168.1.20:8000/v1";
  AdhocDriverContext with_kernel{nullptr, &kernel, std::nullopt};
  AdhocDriverContext none;
  EXPECT_TRUE(primary_provider_is_local("ollama", none));
  EXPECT_TRUE(primary_provider_is_local("lmstudio", none));
  EXPECT_FALSE(primary_provider_is_local("openai", none));
  EXPECT_FALSE(primary_provider_is_local("anthropic", none));
  EXPECT_FALSE(primary_provider_is_local(std::nullopt, none));
  EXPECT_TRUE(primary_provider_is_local("openai", with_kernel));  // overridden to a LAN address

  for (const char* url : {"http://localhost:11434/v1", "http://127.0.0.1:1/", "http://10.0.0.3/", "http://172.20.1.1/",
                          "http://[::1]:8080/", "http://[fd12::1]/", "http://169.254.9.9/"}) {
    AdhocDriverContext ctx{nullptr, nullptr, std::string(url)};
    EXPECT_TRUE(primary_provider_is_local("openai", ctx)) << url;
  }
  for (const char* url : {"https://api.openai.com/v1", "http://172.32.0.1/", "http://8.8.8.8/", "not a url"}) {
    AdhocDriverContext ctx{nullptr, nullptr, std::string(url)};
    EXPECT_FALSE(primary_provider_is_local("openai", ctx)) << url;
  }
}

TEST_F(ModelCallTest, AdhocDriverGoesThroughTheKernelWhenThereIsOne) {
  fake.push(FakeReply::text("via kernel"));
  kernel.provider_urls["openai"] = fake.openai_base_url();
  AdhocDriverContext ctx{nullptr, &kernel, std::nullopt};
  drivers::DriverConfig c;
  c.provider = "openai";
  c.api_key = "sk-k";
  auto d = resolve_adhoc_driver(ctx, c);
  ASSERT_TRUE(d);
  ASSERT_EQ(kernel.driver_requests().size(), 1u);
  EXPECT_FALSE(kernel.driver_requests()[0].http_client);
  auto r = run((*d)->complete(request()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "via kernel");

  // A kernel that cannot build it answers with a text, which becomes an HTTP-kind error.
  c.provider = "no-such-provider";
  auto bad = resolve_adhoc_driver(ctx, c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, llm::LlmError::Kind::Http);
  EXPECT_NE(bad.error().message.find("Unknown provider 'no-such-provider'"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
