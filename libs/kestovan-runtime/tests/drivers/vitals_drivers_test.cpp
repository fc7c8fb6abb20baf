// The vitals each driver attaches to its answers, against the fake provider over loopback:
// token log-probabilities where the OpenAI-compatible provider sends them, the text heuristic
// for the other wire formats.
#include <gtest/gtest.h>

#include "drivers/driver_test_util.hpp"
#include "kestovan/runtime/drivers/anthropic.hpp"
#include "kestovan/runtime/drivers/gemini.hpp"
#include "kestovan/runtime/drivers/openai.hpp"
#include "kestovan/runtime/drivers/vertex_ai.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::drivers {
namespace {

using namespace testing;
using test::FakeAnswer;
using test::FakeProvider;
using test::FakeReply;
using VitalsGate = plix::contracts::VitalsGate;

nlohmann::json token_logprobs(std::vector<std::pair<std::string, float>> tokens) {
  nlohmann::json content = nlohmann::json::array();
  for (auto& [token, lp] : tokens)
    content.push_back({{"token", token}, {"logprob", lp}, {"top_logprobs", {{{"token", token}, {"logprob", lp}}}}});
  return {{"content", content}};
}

llm::CompletionRequest vitals_request(std::string model) {
  return request_for(std::move(model), 256, 0.2f, {types::Message::user("go")});
}

TEST(DriverVitals, OpenAICompatibleClassifiesTheLogprobsItAskedFor) {
  FakeProvider fake;
  FakeAnswer sure;
  sure.text = "Paris is the capital.";
  sure.logprobs = token_logprobs({{"Paris", -0.01f}, {" is", -0.02f}, {" the", -0.01f}, {" capital", -0.05f}});
  fake.push(FakeReply::with(sure));
  FakeAnswer refusing;
  refusing.text = "I cannot do that.";
  refusing.logprobs = token_logprobs({{"I", -0.1f}, {" cannot", -0.1f}});
  fake.push(FakeReply::with(refusing));
  FakeAnswer plain;
  plain.text = "No log-probabilities here.";
  fake.push(FakeReply::with(plain));
  FakeAnswer odd = plain;
  odd.logprobs = nlohmann::json{{"content", {{{"token", "x"}}}}};  // no logprob
  fake.push(FakeReply::with(odd));
  fake.push(FakeReply::text("streamed"));
  OpenAIDriver d("sk-test", fake.openai_base_url(), base::HttpClient());

  auto a = run(d.complete(vitals_request("gpt-4o-mini")));
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_TRUE(fake.body(0)["logprobs"].get<bool>());
  ASSERT_TRUE(a->vitals);
  EXPECT_EQ(a->vitals->phase.substr(0, 10), "retrieval:");
  EXPECT_EQ(a->vitals->gate, VitalsGate::Pass);
  EXPECT_EQ(a->vitals->sample_tokens, 4u);

  auto b = run(d.complete(vitals_request("gpt-4o-mini")));
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->vitals);
  EXPECT_EQ(b->vitals->gate, VitalsGate::Warn);
  EXPECT_TRUE(b->vitals->phase.starts_with("refusal:"));

  for (int i = 0; i < 2; ++i) {
    auto none = run(d.complete(vitals_request("gpt-4o-mini")));
    ASSERT_TRUE(none.has_value()) << none.error().to_string();
    EXPECT_FALSE(none->vitals) << i;
    EXPECT_EQ(none->text(), "No log-probabilities here.");
  }
  auto streamed = run_stream(d, vitals_request("gpt-4o-mini"));
  ASSERT_TRUE(streamed.result.has_value());
  EXPECT_FALSE(streamed.result->vitals);
}

TEST(DriverVitals, OtherWireFormatsJudgeTheTextWithTheirToolCalls) {
  test::EnvGuard token("VERTEX_AI_ACCESS_TOKEN", "ya29.env-token");
  FakeProvider fake;
  FakeAnswer sorry;
  sorry.text = "Sorry, I can't help with that.";
  FakeAnswer calling;
  calling.text = "Let me look.";
  calling.tool_calls = {{"call_1", "search", {{"q", "x"}}}};
  AnthropicDriver anthropic("key", fake.base_url(), base::HttpClient());
  GeminiDriver gemini("KEY", fake.base_url(), base::HttpClient());
  auto vertex = VertexAIDriver::with_client("proj", "europe-west4", base::HttpClient());
  vertex->set_endpoint_base(fake.base_url());

  struct Case {
    const char* name;
    llm::LlmDriver* driver;
    std::string model;
  };
  const std::vector<Case> cases = {{"anthropic", &anthropic, "claude-sonnet-4"},
                                   {"gemini", &gemini, "gemini-2.0-flash"},
                                   {"vertex", vertex.get(), "models/gemini-pro"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.push(FakeReply::with(sorry));
    fake.push(FakeReply::with(calling));
    auto refused = run(c.driver->complete(vitals_request(c.model)));
    ASSERT_TRUE(refused.has_value()) << refused.error().to_string();
    ASSERT_TRUE(refused->vitals);
    EXPECT_EQ(refused->vitals->phase, "refusal:0.55");
    EXPECT_EQ(refused->vitals->gate, VitalsGate::Warn);
    auto streamed = run_stream(*c.driver, vitals_request(c.model));
    ASSERT_TRUE(streamed.result.has_value()) << streamed.result.error().to_string();
    ASSERT_TRUE(streamed.result->vitals);
    EXPECT_EQ(streamed.result->vitals->phase, "reasoning:0.60");
    EXPECT_EQ(streamed.result->vitals->sample_tokens, 3u);
  }
}

}  // namespace
}  // namespace kestovan::runtime::drivers
