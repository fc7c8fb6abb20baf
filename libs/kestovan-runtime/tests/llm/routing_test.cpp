#include "kestovan/runtime/llm/routing.hpp"

#include <gtest/gtest.h>

#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"

namespace kestovan::runtime::llm {
namespace {

types::ModelRoutingConfig routing() {
  types::ModelRoutingConfig c;
  c.simple_model = "haiku";
  c.medium_model = "sonnet";
  c.complex_model = "opus";
  c.simple_threshold = 100;
  c.complex_threshold = 500;
  return c;
}

CompletionRequest with_messages(std::size_t n, std::string last = "hi") {
  CompletionRequest r;
  for (std::size_t i = 0; i + 1 < n; ++i) r.messages.push_back(types::Message::user(""));
  if (n > 0) r.messages.push_back(types::Message::user(last));
  return r;
}

TEST(ModelRouter, ScoreTerms) {
  ModelRouter router(routing());
  EXPECT_EQ(router.raw_score(CompletionRequest{}), 0u);
  EXPECT_EQ(router.score(CompletionRequest{}), TaskComplexity::Simple);

  auto tools_and_text = with_messages(1, std::string(400, 'a'));
  tools_and_text.tools.resize(5);
  EXPECT_EQ(router.raw_score(tools_and_text), 200u);
  EXPECT_EQ(router.score(tools_and_text), TaskComplexity::Medium);

  // Each marker counts once however often it occurs.
  auto code = with_messages(1, "DEF f():\n  return 1\ndef g(): return 2");
  auto code_bytes = code.messages.back().content.text_length();
  EXPECT_EQ(router.raw_score(code), code_bytes / 4 + 60);

  EXPECT_EQ(router.raw_score(with_messages(12, "")), 30u);
  EXPECT_EQ(router.raw_score(with_messages(10, "")), 0u);

  CompletionRequest sys;
  sys.system = std::string(1500, 's');
  EXPECT_EQ(router.raw_score(sys), 100u);
  sys.system = std::string(500, 's');
  EXPECT_EQ(router.raw_score(sys), 0u);
}

TEST(ModelRouter, ThresholdsAndSelection) {
  ModelRouter router(routing());
  auto at = [](std::size_t tools) {
    CompletionRequest r;
    r.tools.resize(tools);
    return r;
  };
  EXPECT_EQ(router.score(at(4)), TaskComplexity::Simple);    // 80
  EXPECT_EQ(router.score(at(5)), TaskComplexity::Medium);    // exactly 100
  EXPECT_EQ(router.score(at(25)), TaskComplexity::Complex);  // exactly 500
  auto [cls, model] = router.select_model(at(25));
  EXPECT_EQ(cls, TaskComplexity::Complex);
  EXPECT_EQ(model, "opus");
  EXPECT_EQ(to_string(TaskComplexity::Medium), "medium");
}

TEST(ModelRouter, AliasesAndValidation) {
  ModelCatalog catalog;
  auto cfg = routing();
  cfg.complex_model = "no-such-model";
  ModelRouter router(cfg);
  EXPECT_EQ(router.validate_models(catalog), std::vector<std::string>{"Model 'no-such-model' not found in catalog"});
  router.resolve_aliases(catalog);
  EXPECT_EQ(router.config().simple_model, "claude-haiku-4-5-20251001");
  EXPECT_EQ(router.config().medium_model, "claude-sonnet-4-6");
  EXPECT_EQ(router.config().complex_model, "no-such-model");
}

}  // namespace
}  // namespace kestovan::runtime::llm
