#include "kestovan/types/learning_frame.hpp"

#include <gtest/gtest.h>

namespace kestovan::types {
namespace {

constexpr std::string_view kMinimal =
    R"({"op":"capture","run_id":"api-1","intent":"greet","outcome":"ok","episode":""})";

LearningFrameV1 minimal() { return base::from_json<LearningFrameV1>(kMinimal).value(); }

std::string validate_text(const LearningFrameV1& f, std::size_t max_episode = kMaxLearningEpisodeBytes,
                          std::size_t max_frame = kMaxLearningFrameBytes) {
  auto r = f.validate(max_episode, max_frame);
  return r ? "ok" : r.error().to_string();
}

TEST(LearningFrame, MinimalFrameDefaultsAndWritesSevenKeys) {
  auto f = minimal();
  EXPECT_EQ(f.frame_version, "1");
  EXPECT_EQ(f.tier, LearningTier::Assisted);
  EXPECT_FALSE(f.scope || f.refs || f.user_note || f.locale || f.created_at);
  EXPECT_TRUE(f.artifacts.empty() && f.tags.empty());
  EXPECT_TRUE(f.extra.is_null());
  EXPECT_EQ(base::to_json(f), R"({"frame_version":"1","op":"capture","run_id":"api-1","intent":"greet","outcome":"ok",)"
                              R"("episode":"","tier":"assisted"})");
  EXPECT_EQ(validate_text(f), "ok");
}

TEST(LearningFrame, FullFrameRoundTripsAndDropsUnknownKeys) {
  const std::string in =
      R"({"frame_version":"1","op":"skill_mint","run_id":"r","intent":"i","outcome":"partial",)"
      R"("episode":"line\nnext","scope":{},"tier":"user","user_note":"n","refs":{"trace_uri":"t","x":1},)"
      R"("artifacts":[{"kind":"file","uri":"a.txt","size":3}],"tags":["t1"],"locale":"en",)"
      R"("created_at":"2025-01-02T03:04:05+02:00","extra":{"b":1,"a":[true]},"confidence":0.5})";
  auto f = base::from_json<LearningFrameV1>(in);
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  ASSERT_TRUE(f->scope.has_value());
  EXPECT_EQ(base::to_json(*f),
            R"({"frame_version":"1","op":"skill_mint","run_id":"r","intent":"i","outcome":"partial",)"
            R"("episode":"line\nnext","scope":{},"tier":"user","user_note":"n","refs":{"trace_uri":"t"},)"
            R"("artifacts":[{"kind":"file","uri":"a.txt"}],"tags":["t1"],"locale":"en",)"
            R"("created_at":"2025-01-02T01:04:05Z","extra":{"a":[true],"b":1}})");
  // As a JSON value tree, keys come in ascending byte order.
  EXPECT_EQ(base::to_json_value(*f).dump().substr(0, 40), R"({"artifacts":[{"kind":"file","uri":"a.tx)");

  auto ms = base::from_json<LearningFrameV1>(
      R"({"op":"evolve","run_id":"r","intent":"i","outcome":"fail","episode":"e",)"
      R"("created_at":"2025-01-02T01:04:05.120Z","scope":null,"extra":null,"locale":null})");
  ASSERT_TRUE(ms.has_value()) << ms.error().to_string();
  EXPECT_FALSE(ms->scope.has_value());
  EXPECT_EQ(base::to_json(*ms),
            R"({"frame_version":"1","op":"evolve","run_id":"r","intent":"i","outcome":"fail","episode":"e",)"
            R"("tier":"assisted","created_at":"2025-01-02T01:04:05.120Z"})");

  auto empty_extra = minimal();
  empty_extra.extra = nlohmann::json::object();
  EXPECT_NE(base::to_json(empty_extra).find(R"("extra":{})"), std::string::npos);
}

TEST(LearningFrame, ReadErrors) {
  struct Case {
    std::string json, message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"op":"Capture","run_id":"r","intent":"i","outcome":"ok","episode":""})",
            "unknown variant `Capture`, expected one of `capture`, `consolidate`, `skill_mint`, `promote`, "
            "`evolve`"},
           {R"({"op":"capture","run_id":"r","intent":"i","outcome":"ok"})", "missing field `episode`"},
           {R"({"op":"capture","run_id":"r","run_id":"s","intent":"i","outcome":"ok","episode":""})",
            "duplicate field `run_id`"},
           {R"({"op":"capture","run_id":"r","intent":"i","outcome":"ok","episode":"","artifacts":[{"kind":"k"}]})",
            "missing field `uri`"},
           {R"({"op":"capture","run_id":"r","intent":"i","outcome":"meh","episode":""})",
            "unknown variant `meh`, expected one of `ok`, `fail`, `partial`"},
           {R"({"op":"capture","run_id":7,"intent":"i","outcome":"ok","episode":""})",
            "invalid type: integer `7`, expected a string"},
       }) {
    auto r = base::from_json<LearningFrameV1>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

TEST(LearningFrame, ValidationTable) {
  struct Case {
    const char* name;
    void (*edit)(LearningFrameV1&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"version 1.0", [](auto& f) { f.frame_version = "1.0"; }, R"(frame_version must be "1", got "1.0")"},
      {"version 01", [](auto& f) { f.frame_version = "01"; }, R"(frame_version must be "1", got "01")"},
      {"version with space", [](auto& f) { f.frame_version = " 1"; }, R"(frame_version must be "1", got " 1")"},
      {"version escapes", [](auto& f) { f.frame_version = "\"\\\t"; }, R"(frame_version must be "1", got "\"\\\t")"},
      {"version before run id",
       [](auto& f) {
         f.frame_version = "2";
         f.run_id = "";
       },
       R"(frame_version must be "1", got "2")"},
      {"blank run id", [](auto& f) { f.run_id = " \t\u3000"; }, "run_id must be non-empty"},
      {"padded run id passes", [](auto& f) { f.run_id = "  r  "; }, "ok"},
      {"blank intent", [](auto& f) { f.intent = "\u00a0\n"; }, "intent must be non-empty"},
      {"episode at limit", [](auto& f) { f.episode = std::string(32768, 'a'); }, "ok"},
      {"episode over limit", [](auto& f) { f.episode = std::string(32769, 'a'); },
       "episode exceeds max length (32769 > 32768 bytes)"},
      {"two-byte episode",
       [](auto& f) {
         f.episode.clear();
         for (int i = 0; i < 16385; ++i) f.episode += "é";
       },
       "episode exceeds max length (32770 > 32768 bytes)"},
  };
  for (const auto& c : cases) {
    auto f = minimal();
    c.edit(f);
    EXPECT_EQ(validate_text(f), c.expected) << c.name;
  }
  auto padded = minimal();
  padded.run_id = "  r  ";
  ASSERT_TRUE(padded.validate(kMaxLearningEpisodeBytes, kMaxLearningFrameBytes).has_value());
  EXPECT_EQ(padded.run_id, "  r  ");
}

TEST(LearningFrame, SerializedSizeLimitCountsEscapes) {
  auto f = minimal();
  const std::size_t base_len = base::to_json(f).size();
  f.episode = std::string(100, 'x');
  const std::size_t exact = base_len + 100;
  EXPECT_EQ(validate_text(f, 32768, exact), "ok");
  EXPECT_EQ(validate_text(f, 32768, exact - 1), "serialized frame exceeds max length (" + std::to_string(exact) +
                                                    " > " + std::to_string(exact - 1) + " bytes)");
  // A newline is written as two bytes, a control character as six.
  f.episode = std::string(99, 'x') + "\n";
  EXPECT_EQ(validate_text(f, 32768, exact), "serialized frame exceeds max length (" + std::to_string(exact + 1) +
                                                " > " + std::to_string(exact) + " bytes)");
  f.episode = std::string(99, 'x') + "\x01";
  EXPECT_EQ(base::to_json(f).size(), exact + 5);
  // Non-ASCII text is written as its bytes, not escaped.
  f.episode = std::string(98, 'x') + "é";
  EXPECT_EQ(validate_text(f, 32768, exact), "ok");

  // Within the episode limit, a large extra still fails the frame limit.
  auto big = minimal();
  big.extra = nlohmann::json{{"blob", std::string(262144, 'z')}};
  auto r = big.validate(kMaxLearningEpisodeBytes, kMaxLearningFrameBytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<LearningFrameError::FrameTooLarge>());
}

}  // namespace
}  // namespace kestovan::types
