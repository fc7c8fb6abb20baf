#include "plix/compression/compression.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestovan/base/utf8.hpp"

namespace plix::compression {
namespace {

namespace utf8 = kestovan::base::utf8;

// Prose of plain sentences (no keep markers), each about 60 bytes, joined by ". ".
std::string prose(std::size_t sentences) {
  static const std::vector<std::string> kTopics = {"gardens", "rivers",   "bakeries", "lanterns",
                                                   "meadows", "harbours", "orchards", "valleys"};
  std::string out;
  for (std::size_t i = 0; i < sentences; ++i) {
    if (i) out += ". ";
    out += "The quiet story of " + kTopics[i % kTopics.size()] + " continues with another calm observation";
  }
  return out + ".";
}

std::string pad_to(std::string s, std::size_t size) {
  while (s.size() < size) s += 'x';
  s.resize(size);
  return s;
}

TEST(EfficientModeParse, ConfigAndNaturalLanguageTables) {
  struct Case {
    std::string_view text;
    EfficientMode config;
    EfficientMode natural;
  };
  const std::vector<Case> cases = {
      {"aggressive", EfficientMode::Aggressive, EfficientMode::Aggressive},
      {"AGGRESSIVE", EfficientMode::Aggressive, EfficientMode::Aggressive},
      {"balanced", EfficientMode::Balanced, EfficientMode::Balanced},
      {"adaptive", EfficientMode::Balanced, EfficientMode::Balanced},
      {" balanced", EfficientMode::Off, EfficientMode::Balanced},  // config does not trim
      {"", EfficientMode::Off, EfficientMode::Off},
      {"banana", EfficientMode::Off, EfficientMode::Off},
      {"please turn off eco for now", EfficientMode::Off, EfficientMode::Off},
      {"I want MAX SAVINGS today", EfficientMode::Off, EfficientMode::Aggressive},
      {"use eco balanced but no compression", EfficientMode::Off, EfficientMode::Off},
      {"compression on", EfficientMode::Off, EfficientMode::Balanced},
      {"ultra eco please", EfficientMode::Off, EfficientMode::Aggressive},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(efficient_mode::parse_config(c.text), c.config) << c.text;
    EXPECT_EQ(efficient_mode::parse_natural_language(c.text), c.natural) << c.text;
  }
  EXPECT_EQ(efficient_mode::as_str(EfficientMode::Aggressive), "aggressive");
  EXPECT_EQ(kestovan::base::enum_to_string(EfficientMode::Balanced), "balanced");
}

TEST(Compress, SizeFloorAndOffMode) {
  const std::string at_315 = pad_to(prose(10), 315);
  const auto below = compress(at_315, EfficientMode::Aggressive);
  EXPECT_EQ(below.text, at_315);
  EXPECT_EQ(below.original_tokens, 79u);
  EXPECT_EQ(below.compressed_tokens, 79u);

  // One byte more and compression is attempted (and gains here).
  const std::string at_316 = pad_to(prose(10), 316);
  const auto attempted = compress(at_316, EfficientMode::Aggressive);
  EXPECT_EQ(attempted.original_tokens, 80u);
  EXPECT_LT(attempted.compressed_tokens, 80u);
  EXPECT_NE(attempted.text, at_316);

  const std::string long_text = prose(60);
  const auto off = compress(long_text, EfficientMode::Off);
  EXPECT_EQ(off.text, long_text);
  EXPECT_EQ(off.original_tokens, off.compressed_tokens);
}

TEST(Compress, ModesShrinkProseWithinSharedBudget) {
  const std::string text = prose(40);
  const auto balanced = compress(text, EfficientMode::Balanced);
  const auto aggressive = compress(text, EfficientMode::Aggressive);
  const std::uint64_t t = estimate_tokens(text);
  EXPECT_EQ(balanced.original_tokens, t);
  EXPECT_LT(balanced.compressed_tokens, t);
  EXPECT_LE(aggressive.compressed_tokens, balanced.compressed_tokens);
  // The budget is about 55% / 35% of the input; selection stops once it is spent.
  EXPECT_LE(balanced.compressed_tokens, t * 55 / 100 + 20);
  EXPECT_LE(aggressive.compressed_tokens, t * 35 / 100 + 20);
  // The first sentence carries the highest position weight and is always among the kept.
  EXPECT_TRUE(balanced.text.starts_with("The quiet story of gardens")) << balanced.text;
  EXPECT_EQ(balanced.compressed_tokens, estimate_tokens(balanced.text));
}

TEST(Compress, TextsThatDoNotShrinkComeBackUnchanged) {
  // Two long sentences: a prose segment of two sentences is verbatim.
  std::string two(995, 'a');
  two += ". ";
  two.append(1003, 'b');
  ASSERT_EQ(two.size(), 2000u);
  auto r = compress(two, EfficientMode::Aggressive);
  EXPECT_EQ(r.text, two);
  EXPECT_EQ(r.original_tokens, r.compressed_tokens);

  // Every line must be kept and joining lines with ". " only grows the text.
  std::string lines;
  for (int i = 0; i < 6; ++i) lines += "line " + std::to_string(i) + " reports an error in the pipeline stage\n";
  lines = lines + lines;
  ASSERT_GE(lines.size(), kMinCompressBytes);
  r = compress(lines, EfficientMode::Balanced);
  EXPECT_EQ(r.text, lines);
  EXPECT_EQ(r.original_tokens, r.compressed_tokens);
}

TEST(Compress, CodeFencesAreVerbatim) {
  const std::string code = "```python\ndef f():\n\n    return 1  # I think \n```";
  const std::string text = prose(20) + "\n" + code + "\n" + prose(20);
  const auto r = compress(text, EfficientMode::Aggressive);
  EXPECT_LT(r.compressed_tokens, r.original_tokens);
  EXPECT_NE(r.text.find(code), std::string::npos) << r.text;

  // An unclosed fence keeps everything after it, and no closing fence is added.
  const std::string tail = "```bash\necho one\n\n" + prose(15);
  const auto open = compress(prose(20) + "\n" + tail, EfficientMode::Aggressive);
  EXPECT_TRUE(open.text.ends_with(tail)) << open.text;
  EXPECT_EQ(open.text.find("```", open.text.find("```") + 3), std::string::npos);
}

TEST(Compress, MustKeepSentencesSurviveEveryMode) {
  // Placed late and surrounded by lots of prose, so the budget is long spent.
  const std::string text = prose(40) + ". Then the ErRoR showed up in stage nine. The R Redis adapter was slow. " +
                           prose(40) + ". Latency stayed at 40 ms overall. " + prose(10);
  for (auto mode : {EfficientMode::Balanced, EfficientMode::Aggressive}) {
    const auto r = compress(text, mode);
    EXPECT_NE(r.text.find("Then the ErRoR showed up in stage nine"), std::string::npos);
    EXPECT_NE(r.text.find("The R Redis adapter was slow"), std::string::npos);
  }
  EXPECT_NE(compress(text, EfficientMode::Balanced).text.find("40 ms overall"), std::string::npos);
  EXPECT_TRUE(must_keep("Latency stayed at 40 ms", EfficientMode::Balanced));
  EXPECT_FALSE(must_keep("Latency stayed at 40 ms", EfficientMode::Aggressive));
  EXPECT_TRUE(must_keep("see HTTPS://example.org", EfficientMode::Aggressive));
  EXPECT_TRUE(soft_match("the KESTOVAN manifest"));
  EXPECT_FALSE(soft_match("plain words"));
}

TEST(Compress, FillersAndLineJoins) {
  // Must-keep lines ending in a full stop: joined with ". ", so two stops at each join. Fillers
  // go only in their exact capitalisation, and only the segment's first letter is raised.
  const std::string text =
      "I think the first daemon restarted after the long maintenance window closed.\n"
      "i think the second daemon restarted after a very long maintenance window closed.\n"
      "Basically, the third daemon restarted after the maintenance window finally closed as well.\n"
      "The fourth daemon is fine and restarted cleanly at the end of the window, exact time noted.";
  ASSERT_GE(text.size(), kMinCompressBytes);
  const auto r = compress(text, EfficientMode::Balanced);
  EXPECT_EQ(r.text,
            "The first daemon restarted after the long maintenance window closed.. "
            "i think the second daemon restarted after a long maintenance window closed.. "
            "the third daemon restarted after the maintenance window finally closed as well.. "
            "The fourth daemon is fine and restarted cleanly at the end of the window, exact time noted.");
}

TEST(Compress, NeverSplitsUtf8AndUpperCasesFirstCharacter) {
  std::string text;
  for (int i = 0; i < 30; ++i)
    text += "école numéro " + std::to_string(i) + " — 日本語のテキスト über Straße ünd ÆØÅ çava. ";
  for (auto mode : {EfficientMode::Balanced, EfficientMode::Aggressive}) {
    const auto r = compress(text, mode);
    EXPECT_LT(r.compressed_tokens, r.original_tokens);
    EXPECT_TRUE(utf8::is_valid(r.text));
    EXPECT_TRUE(r.text.starts_with("École numéro 0")) << r.text.substr(0, 40);
  }
}

TEST(CompressWithMetrics, FillsFiguresFromTheRun) {
  const std::string text = prose(40);
  const auto m = compress_with_metrics(text, EfficientMode::Balanced);
  EXPECT_EQ(m.compressed, compress(text, EfficientMode::Balanced));
  EXPECT_EQ(m.original_len, text.size());
  EXPECT_EQ(m.compressed_len, m.compressed.text.size());
  EXPECT_EQ(m.original_tokens_est, m.compressed.original_tokens);
  EXPECT_EQ(m.tokens_saved_est, m.compressed.original_tokens - m.compressed.compressed_tokens);
  EXPECT_FLOAT_EQ(m.savings_ratio_pct,
                  static_cast<float>(m.tokens_saved_est) * 100.0f / static_cast<float>(m.original_tokens_est));
  EXPECT_GT(m.semantic_preservation_score, 0.0f);
  EXPECT_LE(m.semantic_preservation_score, 1.0f);
  EXPECT_EQ(m.mode, EfficientMode::Balanced);

  const auto off = compress_with_metrics("short", EfficientMode::Balanced);
  EXPECT_EQ(off.tokens_saved_est, 0u);
  EXPECT_FLOAT_EQ(off.savings_ratio_pct, 0.0f);
}

TEST(SemanticPreservation, Scores) {
  EXPECT_FLOAT_EQ(estimate_semantic_preservation_score("a bc def", ""), 1.0f);
  EXPECT_FLOAT_EQ(estimate_semantic_preservation_score("alpha beta gamma", "alpha beta gamma"), 1.0f);
  EXPECT_FLOAT_EQ(estimate_semantic_preservation_score("Alpha beta gamma", "ALPHA"), 1.0f / 3.0f);
  // Underscores and hyphens join a term: only "snake_case-word" is a term here.
  EXPECT_FLOAT_EQ(estimate_semantic_preservation_score("snake_case-word", "snake case word"), 0.0f);
  EXPECT_FLOAT_EQ(estimate_semantic_preservation_score("snake_case-word", "the snake_case-word"), 1.0f);
}

TEST(Profiles, SuggestProfileForProject) {
  EXPECT_EQ(profiles::suggest_profile_id_for_project("my-PRODUCTION-app"), "quality_preserve");
  EXPECT_EQ(profiles::suggest_profile_id_for_project("nightly-cron"), "cost_sensitive");
  EXPECT_EQ(profiles::suggest_profile_id_for_project("decision-log"), "cost_sensitive");
  EXPECT_EQ(profiles::suggest_profile_id_for_project(""), "default");
}

TEST(AdaptiveRecommendation, ContentTable) {
  auto r = adaptive::recommend_mode_for_content(std::string(315, 'a'));
  EXPECT_EQ(r.mode, EfficientMode::Off);
  EXPECT_FLOAT_EQ(r.confidence, 0.88f);
  EXPECT_EQ(r.reason_codes, std::vector<std::string_view>{"below_compression_floor"});

  r = adaptive::recommend_mode_for_content(pad_to(prose(40), 2000));
  EXPECT_EQ(r.mode, EfficientMode::Aggressive);
  EXPECT_FLOAT_EQ(r.confidence, 0.58f);
  EXPECT_EQ(r.reason_codes, std::vector<std::string_view>{"long_prose_budget_pressure"});

  r = adaptive::recommend_mode_for_content(pad_to(prose(6), 400));
  EXPECT_EQ(r.mode, EfficientMode::Balanced);
  EXPECT_FLOAT_EQ(r.confidence, 0.62f);
  EXPECT_EQ(r.reason_codes, std::vector<std::string_view>{"general_prompt"});

  // Four fences in 400 bytes: density 0.48.
  r = adaptive::recommend_mode_for_content(pad_to("```a``` ```b```" + prose(6), 400));
  EXPECT_EQ(r.mode, EfficientMode::Balanced);
  EXPECT_FLOAT_EQ(r.confidence, 0.72f);
  EXPECT_EQ(r.reason_codes, std::vector<std::string_view>{"structured_or_code_heavy"});
}

}  // namespace
}  // namespace plix::compression
