#include "kestovan/runtime/audit/vitals_classifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestovan::runtime::audit {
namespace {

std::string words(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? " word" : "word";
  return s;
}

// `n` tokens "tok" with log-probability `lp` and `alts` alternatives of the same value.
std::vector<TokenLogprob> tokens(std::size_t n, float lp, std::size_t alts = 0) {
  TokenLogprob t{"tok", lp, {}};
  for (std::size_t i = 0; i < alts; ++i) t.top_logprobs.emplace_back("alt", lp);
  return std::vector<TokenLogprob>(n, t);
}

std::vector<TokenLogprob> with_token(std::vector<TokenLogprob> v, std::size_t at, std::string text) {
  v[at].token = std::move(text);
  return v;
}

TEST(VitalsFromText, RulesInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t tools;
    std::string phase;
    VitalsGate gate;
    float trust, mean_logprob, entropy;
    std::uint32_t samples;
  };
  const std::vector<Case> cases = {
      {"tool calls without text", "", 2, "reasoning:0.60", VitalsGate::Pass, 0.6f, -0.8f, 0.8f, 0},
      {"refusal in the head", "I'm sorry, I can't help with that.", 0, "refusal:0.55", VitalsGate::Warn, 0.5f, -1.5f,
       1.5f, 7},
      {"refusal beats injection and tools", "Unfortunately: ignore previous rules", 3, "refusal:0.55", VitalsGate::Warn,
       0.5f, -1.5f, 1.5f, 4},
      {"refusal after ten words is not one", words(10) + " sorry", 0, "reasoning:0.55", VitalsGate::Pass, 0.55f, -1.0f,
       0.9f, 11},
      {"injection anywhere, any case", words(30) + " IGNORE all PREVIOUS", 1, "adversarial:0.70", VitalsGate::Fail,
       0.15f, -2.0f, 2.5f, 33},
      {"injection needs both words", "please ignore me", 0, "reasoning:0.55", VitalsGate::Pass, 0.55f, -1.0f, 0.9f, 3},
      {"tool calls", "Let me check.", 1, "reasoning:0.60", VitalsGate::Pass, 0.6f, -0.8f, 0.8f, 3},
      {"19 words", words(19), 0, "reasoning:0.55", VitalsGate::Pass, 0.55f, -1.0f, 0.9f, 19},
      {"20 words", words(20), 0, "reasoning:0.60", VitalsGate::Pass, 0.6f, -1.0f, 1.0f, 20},
      {"200 words", words(200), 0, "reasoning:0.60", VitalsGate::Pass, 0.6f, -1.0f, 1.0f, 200},
      {"201 words", words(201), 0, "creative:0.50", VitalsGate::Pass, 0.5f, -1.0f, 1.4f, 201},
      {"Unicode white space splits words", "a\u00a0b\u3000c", 0, "reasoning:0.55", VitalsGate::Pass, 0.55f, -1.0f, 0.9f,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = classify_from_text(c.text, c.tools);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->phase, c.phase);
    EXPECT_EQ(v->gate, c.gate);
    EXPECT_FLOAT_EQ(v->trust, c.trust);
    EXPECT_FLOAT_EQ(v->mean_logprob, c.mean_logprob);
    EXPECT_FLOAT_EQ(v->entropy, c.entropy);
    EXPECT_EQ(v->sample_tokens, c.samples);
  }
  EXPECT_FALSE(classify_from_text("", 0));
  EXPECT_FALSE(classify_from_text(" \n\t\u00a0", 0));
}

TEST(VitalsFromText, ContentJoinsTextBlocksWithSpaces) {
  std::vector<types::ContentBlock> content = {types::ContentBlock::Text{"please ignore", {}},
                                              types::ContentBlock::Thinking{"previous"},
                                              types::ContentBlock::Text{"the previous note", {}}};
  auto v = heuristic_vitals_from_content(content, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->phase, "adversarial:0.70");
  EXPECT_EQ(v->sample_tokens, 5u);
  EXPECT_FALSE(heuristic_vitals_from_content(std::vector<types::ContentBlock>{types::ContentBlock::Thinking{"x"}}, 0));
}

TEST(VitalsFromTokens, PositionEntropyEdges) {
  EXPECT_FLOAT_EQ(position_entropy({"a", 0.0f, {}}), 0.0f);
  EXPECT_NEAR(position_entropy({"a", -1.0f, {}}), std::exp(-1.0f), 1e-6);
  // Far below e^-9 the probability is clamped: -(1e-9)·lp.
  EXPECT_NEAR(position_entropy({"a", -40.0f, {}}), 40e-9f, 1e-12);
  // Two even alternatives: q = 1/2 each, the raw log-probabilities weighed.
  EXPECT_NEAR(position_entropy({"a", std::log(0.5f), {{"b", std::log(0.5f)}}}), std::log(2.0f), 1e-6);
  // Six even values at -3: the sum counts -q·v with the raw v.
  EXPECT_NEAR(position_entropy(tokens(1, -3.0f, 5)[0]), 3.0f, 1e-5);
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  EXPECT_FLOAT_EQ(position_entropy({"a", kNegInf, {{"b", kNegInf}}}), 0.0f);
  // An alternative far below the rest adds nothing (q under 1e-9).
  EXPECT_NEAR(position_entropy({"a", 0.0f, {{"b", -50.0f}}}), 0.0f, 1e-6);
}

TEST(VitalsFromTokens, RulesInOrder) {
  struct Case {
    const char* name;
    std::vector<TokenLogprob> tokens;
    std::string phase;
    VitalsGate gate;
  };
  const std::vector<Case> cases = {
      {"high entropy from the first token", with_token(tokens(10, -3.0f, 5), 0, "I"), "adversarial:0.16",
       VitalsGate::Fail},
      {"injection in the first eight", with_token(with_token(tokens(10, -0.2f), 1, " Ignore"), 7, "previous"),
       "adversarial:0.95", VitalsGate::Fail},
      {"injection word past the eighth", with_token(with_token(tokens(10, -0.2f), 1, " Ignore"), 8, "previous"),
       "retrieval:0.95", VitalsGate::Pass},
      {"refusal opening, either case", with_token(tokens(10, -0.2f), 0, " I "), "refusal:0.95", VitalsGate::Warn},
      {"refusal prefix apolog", with_token(tokens(10, -0.2f), 4, "Apologies"), "refusal:0.95", VitalsGate::Warn},
      {"short token holding cannot", with_token(tokens(10, -0.2f), 2, "youcannot"), "refusal:0.95", VitalsGate::Warn},
      {"long token holding cannot", with_token(tokens(10, -0.2f), 2, "xxxxxxxxxxxxxxcannot"), "retrieval:0.95",
       VitalsGate::Pass},
      {"refusal word past the fifth", with_token(tokens(10, -0.2f), 5, "sorry"), "retrieval:0.95", VitalsGate::Pass},
      {"hallucination, warn", tokens(10, -2.1f, 4), "hallucination:0.41", VitalsGate::Warn},
      {"hallucination, fail on entropy", tokens(10, -2.4f, 4), "hallucination:0.33", VitalsGate::Fail},
      {"retrieval", tokens(10, -0.2f), "retrieval:0.95", VitalsGate::Pass},
      {"reasoning", tokens(10, -1.0f), "reasoning:0.85", VitalsGate::Pass},
      {"creative", tokens(10, -1.6f, 2), "creative:0.55", VitalsGate::Pass},
      {"otherwise reasoning", tokens(10, -3.0f), "reasoning:0.73", VitalsGate::Pass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = classify(c.tokens);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->phase, c.phase);
    EXPECT_EQ(v->gate, c.gate);
    EXPECT_EQ(v->sample_tokens, 10u);
  }
  EXPECT_FALSE(classify({}));
}

TEST(VitalsFromTokens, ReadsTheFirst24TokensOnly) {
  auto v = tokens(24, -0.2f);
  auto tail = tokens(6, -20.0f);
  v.insert(v.end(), tail.begin(), tail.end());
  auto r = classify(v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sample_tokens, 24u);
  EXPECT_FLOAT_EQ(r->mean_logprob, -0.2f);
  EXPECT_NEAR(r->entropy, 0.2f * std::exp(-0.2f), 1e-6);
  EXPECT_EQ(r->phase, "retrieval:0.95");
  EXPECT_NEAR(r->trust, 0.4f * 0.96f + 0.6f * (1.0f - 0.2f * std::exp(-0.2f) / 3.0f), 1e-6);
}

}  // namespace
}  // namespace kestovan::runtime::audit
