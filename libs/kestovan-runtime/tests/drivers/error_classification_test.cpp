// Provider failures as the drivers return them, run through the central classification.
#include <gtest/gtest.h>

#include "drivers/driver_test_util.hpp"
#include "kestovan/runtime/drivers/anthropic.hpp"
#include "kestovan/runtime/drivers/gemini.hpp"
#include "kestovan/runtime/drivers/openai.hpp"
#include "kestovan/runtime/llm/llm_errors.hpp"
#include "support/fake_provider.hpp"

namespace kestovan::runtime::drivers {
namespace {

using namespace testing;
using test::FakeProvider;
using test::FakeReply;

llm::ClassifiedError classify(const llm::LlmError& e) {
  std::optional<std::uint16_t> status;
  if (e.kind == llm::LlmError::Kind::Api && e.status != 0) status = e.status;
  return llm::classify_error(e.to_string(), status);
}

TEST(DriverErrorClassification, EveryVendorsFailuresLandInTheRightCategory) {
  FastRetries fast;
  struct Case {
    const char* name;
    std::vector<FakeReply> script;
    int driver;  // 0 OpenAI, 1 Anthropic, 2 Gemini
    llm::LlmErrorCategory category;
    bool retryable;
  };
  auto times = [](int n, FakeReply r) { return std::vector<FakeReply>(static_cast<std::size_t>(n), r); };
  std::vector<Case> cases = {
      {"openai 401", {FakeReply::error(401)}, 0, llm::LlmErrorCategory::Auth, false},
      {"openai 429 x4", times(4, FakeReply::rate_limited()), 0, llm::LlmErrorCategory::RateLimit, true},
      {"openai html outage", {FakeReply::html_outage(502)}, 0, llm::LlmErrorCategory::Overloaded, true},
      {"openai context",
       {FakeReply::error(400, test::openai_error_body("This model's maximum context length is 8192 tokens",
                                                      "invalid_request_error", "context_length_exceeded"))},
       0,
       llm::LlmErrorCategory::ContextOverflow,
       false},
      {"anthropic 529 x4", times(4, FakeReply::rate_limited(529)), 1, llm::LlmErrorCategory::Overloaded, true},
      {"anthropic billing",
       {FakeReply::error(400, test::anthropic_error_body("invalid_request_error", "Your credit balance is too low"))},
       1,
       llm::LlmErrorCategory::Billing,
       false},
      {"gemini 404", {FakeReply::error(404)}, 2, llm::LlmErrorCategory::ModelNotFound, false},
      {"gemini 503 x4", times(4, FakeReply::rate_limited(503)), 2, llm::LlmErrorCategory::Overloaded, true},
      {"gemini 403 key",
       {FakeReply::error(403, test::gemini_error_body(403, "API key not valid", "PERMISSION_DENIED"))},
       2,
       llm::LlmErrorCategory::Auth,
       false},
  };
  for (auto& c : cases) {
    FakeProvider fake;
    for (auto& r : c.script) fake.push(r);
    std::shared_ptr<llm::LlmDriver> d;
    if (c.driver == 0) d = std::make_shared<OpenAIDriver>("k", fake.openai_base_url(), base::HttpClient());
    if (c.driver == 1) d = AnthropicDriver::with_client("k", fake.base_url(), base::HttpClient());
    if (c.driver == 2) d = std::make_shared<GeminiDriver>("k", fake.base_url(), base::HttpClient());
    llm::CompletionRequest req;
    req.model = "m";
    req.messages = {types::Message::user("x")};
    auto r = run(d->complete(req));
    ASSERT_FALSE(r.has_value()) << c.name;
    auto verdict = classify(r.error());
    EXPECT_EQ(verdict.category, c.category) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(verdict.is_retryable, c.retryable) << c.name;
  }
}

TEST(DriverErrorClassification, GivenUpRateLimitsSuggestTheRetryAfter) {
  FastRetries fast;
  FakeProvider fake;
  for (int i = 0; i < 4; ++i) fake.push(FakeReply::rate_limited());
  AnthropicDriver d("k", fake.base_url(), base::HttpClient());
  llm::CompletionRequest req;
  req.model = "m";
  req.messages = {types::Message::user("x")};
  auto verdict = classify(run(d.complete(req)).error());
  EXPECT_EQ(verdict.suggested_delay_ms, 5000u);
}

}  // namespace
}  // namespace kestovan::runtime::drivers
