#include "kestovan/runtime/audit/compression_project_ema.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::audit::compression_project_ema {
namespace {

namespace fs = std::filesystem;
using plix::compression::Compressed;
using plix::compression::EfficientMode;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProjectEma : public test::TempHomeTest {
 protected:
  types::AgentManifest manifest(nlohmann::json project = "proj-a") {
    types::AgentManifest m;
    m.metadata["project_id"] = std::move(project);
    return m;
  }
  Compressed tokens(std::uint64_t original, std::uint64_t compressed) { return {"", original, compressed}; }
  fs::path path() const { return profiles_path_for_agent(" agent-1 "); }
  ProjectEmaEntry entry(const std::string& project = "proj-a") {
    auto f = load_file("agent-1");
    EXPECT_TRUE(f);
    return f ? f->projects.at(project) : ProjectEmaEntry{};
  }
  test::EnvGuard on{"PLIX_COMPRESSION_PROJECT_EMA", "1"};
};

TEST_F(ProjectEma, SwitchWords) {
  for (const char* word : {" TRUE ", "Yes", "on", "1"}) {
    test::EnvGuard g("PLIX_COMPRESSION_PROJECT_EMA", word);
    EXPECT_TRUE(env_enabled()) << word;
  }
  for (const char* word : {"2", "enabled", "", "off"}) {
    test::EnvGuard g("PLIX_COMPRESSION_PROJECT_EMA", word);
    EXPECT_FALSE(env_enabled()) << word;
  }
  test::EnvGuard unset("PLIX_COMPRESSION_PROJECT_EMA", std::nullopt);
  maybe_record_from_turn("agent-1", manifest(), EfficientMode::Balanced, tokens(1000, 700), 0.9f);
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(ProjectEma, TurnsFoldIntoTheProjectsAverages) {
  EXPECT_EQ(path(), temp_home.data_home() / "agents" / "agent-1" / "compression_project_profiles.json");
  maybe_record_from_turn("agent-1", manifest(), EfficientMode::Balanced, tokens(1000, 700), 0.9f);
  auto first = entry();
  EXPECT_DOUBLE_EQ(first.savings_ema, 0.3);
  EXPECT_NEAR(first.semantic_ema, 0.9, 1e-7);  // the score arrives as a 32-bit float
  EXPECT_EQ(first.observations, 1u);
  EXPECT_EQ(first.last_applied_mode, "balanced");
  EXPECT_GT(first.updated_at_unix, 0);

  maybe_record_from_turn("agent-1", manifest(), EfficientMode::Aggressive, tokens(1000, 500), 1.0f);
  auto second = entry();
  EXPECT_NEAR(second.savings_ema, 0.34, 1e-12);
  EXPECT_NEAR(second.semantic_ema, 0.92, 1e-7);
  EXPECT_EQ(second.observations, 2u);
  EXPECT_EQ(second.last_applied_mode, "aggressive");
  EXPECT_FALSE(fs::exists(path().parent_path() / "compression_project_profiles.json.tmp"));

  // Out-of-range inputs are clamped; a bigger "compressed" text saves nothing.
  maybe_record_from_turn("agent-1", manifest("proj-b"), EfficientMode::Balanced, tokens(100, 150), 1.7f);
  EXPECT_EQ(entry("proj-b").savings_ema, 0.0);
  EXPECT_EQ(entry("proj-b").semantic_ema, 1.0);
  maybe_record_from_turn("agent-1", manifest("proj-c"), EfficientMode::Balanced, tokens(100, 50), -0.2f);
  EXPECT_EQ(entry("proj-c").semantic_ema, 0.0);
}

TEST_F(ProjectEma, TurnsThatRecordNothing) {
  struct Case {
    const char* name;
    types::AgentManifest manifest;
    EfficientMode mode;
    Compressed compressed;
    std::optional<float> score;
  };
  const std::vector<Case> cases = {
      {"numeric project id", manifest(42), EfficientMode::Balanced, tokens(10, 5), 0.5f},
      {"blank project id", manifest("   "), EfficientMode::Balanced, tokens(10, 5), 0.5f},
      {"no metadata", types::AgentManifest{}, EfficientMode::Balanced, tokens(10, 5), 0.5f},
      {"compression off", manifest(), EfficientMode::Off, tokens(10, 5), 0.5f},
      {"no score", manifest(), EfficientMode::Balanced, tokens(10, 5), std::nullopt},
      {"nothing to compress", manifest(), EfficientMode::Balanced, tokens(0, 0), 0.5f},
  };
  for (const auto& c : cases) {
    maybe_record_from_turn("agent-1", c.manifest, c.mode, c.compressed, c.score);
    EXPECT_FALSE(fs::exists(path())) << c.name;
  }
}

TEST_F(ProjectEma, FileTextAndTheFieldsOptionalOnRead) {
  CompressionProjectProfilesFile f;
  f.projects["p"] = ProjectEmaEntry{0.25, 0.5, 3, "balanced", 1700000000, std::nullopt};
  ASSERT_TRUE(write_file_atomic(path(), f));
  EXPECT_EQ(slurp(path()),
            "{\n  \"version\": 1,\n  \"projects\": {\n    \"p\": {\n      \"savings_ema\": 0.25,\n"
            "      \"semantic_ema\": 0.5,\n      \"observations\": 3,\n      \"last_applied_mode\": \"balanced\",\n"
            "      \"updated_at_unix\": 1700000000\n    }\n  }\n}");

  std::ofstream(path()) << R"({"version": 0, "extra": true, "projects": {"p": {"savings_ema": 0.1, "semantic_ema": 0.2,
      "observations": 1}}})";
  auto loaded = load_file("agent-1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->projects.at("p").last_applied_mode, "");
  EXPECT_EQ(loaded->projects.at("p").updated_at_unix, 0);
  maybe_record_from_turn("agent-1", manifest("p"), EfficientMode::Balanced, tokens(10, 5), 0.5f);
  EXPECT_EQ(load_file("agent-1")->version, 1u);

  for (const char* bad : {R"({"version": 1})", R"({"version": 1, "version": 1, "projects": {}})",
                          R"({"version": 1, "projects": {}} x)", R"({"version": 1, "projects": {"p": {}}})"}) {
    std::ofstream(path()) << bad;
    auto r = load_file("agent-1");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, FileError::Kind::InvalidData) << bad;
  }
}

TEST_F(ProjectEma, AnUnparsableFileIsMovedAsideBeforeATurnIsRecorded) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()) << "{not json";
  test::EnvGuard adaptive("PLIX_ADAPTIVE_COMPRESSION", "1");
  test::LogCapture logs("runtime");
  types::AdaptiveEcoTurnSnapshot snapshot;
  snapshot.cache_effective_ttl_secs = 300;
  maybe_record_cache_from_adaptive_snapshot("agent-1", manifest(), snapshot);
  EXPECT_EQ(slurp(path()), "{not json");  // the cache merge leaves it alone
  EXPECT_TRUE(logs.has("debug compression_project_ema: load for cache merge failed agent_id=agent-1 e="))
      << logs.text();

  maybe_record_from_turn("agent-1", manifest(), EfficientMode::Balanced, tokens(1000, 700), 0.9f);
  auto aside = path();
  aside += ".malformed";
  EXPECT_EQ(slurp(aside), "{not json");
  EXPECT_EQ(load_file("agent-1")->projects.size(), 1u);
  EXPECT_TRUE(logs.has("warning compression_project_ema: malformed profiles file moved aside path=")) << logs.text();

  std::ofstream(path()) << "[]";
  maybe_record_from_turn("agent-1", manifest(), EfficientMode::Balanced, tokens(1000, 700), 0.9f);
  auto second = path();
  second += ".malformed.1";
  EXPECT_EQ(slurp(second), "[]");
  EXPECT_EQ(slurp(aside), "{not json");
}

TEST_F(ProjectEma, ACacheMergeKeepsTheAveragesAndStartsAnEntryAtZero) {
  test::EnvGuard adaptive("PLIX_ADAPTIVE_COMPRESSION", "1");
  types::AdaptiveEcoTurnSnapshot snapshot;
  snapshot.cache_effective_ttl_secs = 300;
  snapshot.cache_prompt_streak = 4;
  snapshot.content_recommendation = "aggressive";
  maybe_record_cache_from_adaptive_snapshot("agent-1", manifest(), snapshot);
  auto merged = entry();
  EXPECT_EQ(merged.observations, 0u);
  EXPECT_EQ(merged.last_applied_mode, "");
  ASSERT_TRUE(merged.cache);
  EXPECT_EQ(merged.cache->last_effective_ttl_secs, 300u);
  EXPECT_EQ(merged.cache->last_streak, 4u);
  EXPECT_EQ(merged.cache->last_content_recommendation, "aggressive");

  maybe_record_from_turn("agent-1", manifest(), EfficientMode::Balanced, tokens(1000, 0), 1.0f);
  auto folded = entry();
  EXPECT_NEAR(folded.savings_ema, 0.2, 1e-12);  // one fifth of the way from 0 to 1
  EXPECT_NEAR(folded.semantic_ema, 0.2, 1e-12);
  EXPECT_EQ(folded.observations, 1u);
  EXPECT_EQ(folded.cache, merged.cache);

  types::AdaptiveEcoTurnSnapshot empty;
  maybe_record_cache_from_adaptive_snapshot("agent-1", manifest(), empty);
  auto replaced = entry();
  EXPECT_EQ(replaced.observations, 1u);
  EXPECT_EQ(replaced.cache->last_effective_ttl_secs, 0u);
  EXPECT_EQ(replaced.cache->last_content_recommendation, "");

  test::EnvGuard off("PLIX_ADAPTIVE_COMPRESSION", "0");
  maybe_record_cache_from_adaptive_snapshot("agent-1", manifest("other"), snapshot);
  EXPECT_FALSE(load_file("agent-1")->projects.contains("other"));
}

}  // namespace
}  // namespace kestovan::runtime::audit::compression_project_ema
