#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/embedded_plix_programs.hpp"
#include "kestovan/kernel/internal_automation_probe.hpp"
#include "kestovan/kernel/kernel_utils.hpp"
#include "kestovan/kernel/marrowix_workspace.hpp"
#include "kestovan/kernel/mission_capability.hpp"
#include "kestovan/kernel/plix_intelligence_overlays.hpp"
#include "kestovan/kernel/skills_staging.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

// ---- agent workspace and utilities ------------------------------------------------------------

TEST(KernelUtils, EnsureWorkspaceLaysOutTheFoldersAndRewritesTheStamp) {
  test::TempDir dir;
  const fs::path ws = dir / "deep/down/agent";
  ASSERT_TRUE(ensure_workspace(ws));
  for (const char* d : {"data", "output", "sessions", "skills", "logs", "memory"})
    EXPECT_TRUE(fs::is_directory(ws / d));
  const std::string stamp = read(ws / "AGENT.json");
  EXPECT_FALSE(stamp.ends_with("\n"));
  const auto parsed = nlohmann::json::parse(stamp);
  EXPECT_EQ(parsed["workspace"], ws.string());
  EXPECT_TRUE(parsed["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(stamp.starts_with("{\n  \"created_at\": "));

  fs::remove(ws / "AGENT.json");
  std::ofstream(ws / "AGENT.json") << "old";
  chmod((ws / "AGENT.json").c_str(), 0444);
  EXPECT_TRUE(ensure_workspace(ws));  // a stamp that cannot be written is no failure

  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked);
  std::ofstream(blocked / "sessions") << "a file";
  auto r = ensure_workspace(blocked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Internal error: Failed to create workspace dir " + blocked.string() +
                                                "/sessions: "))
      << r.error().to_string();
  EXPECT_TRUE(fs::is_directory(blocked / "output"));
  EXPECT_FALSE(fs::exists(blocked / "skills"));
  EXPECT_FALSE(fs::exists(blocked / "AGENT.json"));
}

TEST(KernelUtils, ProgramsAreFoundOnTheSearchPathAndUvxUnderHome) {
  test::TempDir dir;
  fs::create_directories(dir / "bin/uvx");  // a folder named uvx does not count
  test::EnvGuard path("PATH", (dir / "missing").string() + "::" + (dir / "bin").string() + ":/usr/bin");
  test::EnvGuard home("HOME", dir.path().string());
  EXPECT_TRUE(which_binary("env"));
  EXPECT_FALSE(which_binary("uvx"));
  EXPECT_FALSE(first_uvx_command());
  fs::create_directories(dir / ".local/bin");
  std::ofstream(dir / ".local/bin/uvx") << "#!/bin/sh\n";
  EXPECT_EQ(first_uvx_command(), (dir / ".local/bin/uvx").string());
  const auto host = gethostname();
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, std::string(base::utf8::trim(*host)));
}

TEST(KernelUtils, EmbeddingModelsByProvider) {
  const std::pair<const char*, const char*> rows[] = {
      {"openai", "text-embedding-3-small"},
      {"groq", "nomic-embed-text"},
      {"ollama_cloud", "nomic-embed-text"},
      {"cohere", "embed-english-v3.0"},
      {"mistral", "mistral-embed"},
      {"OpenAI", "text-embedding-3-small"},
      {"Ollama", "text-embedding-3-small"},
      {"", "text-embedding-3-small"},
      {"fireworks", "nomic-ai/nomic-embed-text-v1.5"},
  };
  for (const auto& [provider, model] : rows)
    EXPECT_EQ(default_embedding_model_for_provider(provider), model) << provider;
}

// ---- embedded PLIX files ---------------------------------------------------------------------

TEST(PlixLibraryFiles, StampsAndPointersAreWrittenAndAUsersReadmeSurvives) {
  test::TempDir home;
  EXPECT_TRUE(embedded_plix_programs::ensure_plix_library_pointer_files(home.path()));
  const std::string fallback = read(home / "plix-library/.embedded-revision.txt");
  EXPECT_TRUE(fallback.starts_with(std::string(embedded_plix_programs::embedded_revision()) + "\n"));
  EXPECT_NE(fallback.find("kestovan-programs/"), std::string::npos);
  EXPECT_TRUE(read(home / "plix-library/README.md").starts_with("# PLIX library (Kestovan)\n\n"));

  EXPECT_EQ(embedded_plix_programs::materialize_embedded_programs(home.path()).value(), 0u);
  EXPECT_TRUE(embedded_plix_programs::ensure_plix_library_pointer_files(home.path()));
  EXPECT_EQ(read(home / "plix-library/.embedded-revision.txt"),
            read(home / "plix-library/kestovan-programs/.embedded-revision.txt"));

  std::ofstream(home / "plix-library/README.md") << "mine";
  EXPECT_TRUE(embedded_plix_programs::ensure_plix_library_pointer_files(home.path()));
  EXPECT_EQ(read(home / "plix-library/README.md"), "mine");

  EXPECT_EQ(plix_intelligence_overlays::materialize_intelligence_overlays(home.path()).value(), 0u);
  EXPECT_TRUE(fs::exists(home / "plix-library/intelligence/.kestovan-intelligence-overlays-revision.txt"));
}

TEST(PlixLibraryFiles, SkipSwitchesAndAFileInTheWay) {
  test::TempDir home;
  for (const char* value : {"1", "TRUE", "true"}) {
    test::EnvGuard skip("KESTOVAN_SKIP_EMBEDDED_PLIX_PROGRAMS", value);
    EXPECT_EQ(embedded_plix_programs::materialize_embedded_programs(home.path()).value(), 0u);
    EXPECT_FALSE(fs::exists(home / "plix-library/kestovan-programs"));
  }
  {
    test::EnvGuard skip("KESTOVAN_SKIP_EMBEDDED_PLIX_PROGRAMS", "yes");  // not a skip value
    EXPECT_TRUE(embedded_plix_programs::materialize_embedded_programs(home.path()));
    EXPECT_TRUE(fs::exists(home / "plix-library/kestovan-programs/.embedded-revision.txt"));
  }
  std::ofstream(home / "plix-library/intelligence") << "a file";
  auto r = plix_intelligence_overlays::materialize_intelligence_overlays(home.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create " + (home / "plix-library/intelligence").string() + ": ")) << r.error();
}

// ---- Marrowix workspace digest ---------------------------------------------------------------

TEST(MarrowixWorkspace, ExportCountsPendingEntriesAndAppendsOneDigestPerDay) {
  test::TempDir dir;
  const fs::path root = dir / "ws";
  auto first = marrowix_workspace::export_learnings_digest(root);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->appended);
  const auto state = nlohmann::json::parse(read(root / ".learnings/.pipeline-state.json"));
  EXPECT_EQ(state["pending"], (nlohmann::json{{"errors", 0}, {"features", 0}, {"learnings", 0}}));
  EXPECT_EQ(state["schema"], "marrowix-pipeline-state-v1");
  EXPECT_TRUE(read(root / ".learnings/.pipeline-state.json").ends_with("}\n"));
  const std::string note = read(first->daily_path);
  EXPECT_TRUE(note.starts_with("\n<!-- marrowix-learnings-digest ")) << note;
  EXPECT_NE(note.find("Pending counts \u2014 learnings: 0, errors: 0, features: 0.\n"), std::string::npos);
  EXPECT_EQ(note.find("(excerpt)"), std::string::npos);

  auto second = marrowix_workspace::export_learnings_digest(root);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->appended);
  EXPECT_EQ(read(first->daily_path), note);
}

TEST(MarrowixWorkspace, PendingMarkersTailsAndTotals) {
  test::TempDir dir;
  const fs::path root = dir / "ws";
  fs::create_directories(root / ".learnings");
  {
    std::ofstream out(root / ".learnings/LEARNINGS.md");
    for (int i = 0; i < 100; ++i) out << (i % 40 == 0 ? "**Status**: pending" : "line " + std::to_string(i)) << "\r\n";
  }
  EXPECT_EQ(marrowix_workspace::count_pending(root / ".learnings/LEARNINGS.md"), 3u);
  const std::string tail = marrowix_workspace::tail_lines(root / ".learnings/LEARNINGS.md");
  EXPECT_TRUE(tail.starts_with("line 20\nline 21\n")) << tail.substr(0, 40);
  EXPECT_TRUE(tail.ends_with("line 99"));
  auto out = marrowix_workspace::export_learnings_digest(root);
  ASSERT_TRUE(out);
  EXPECT_NE(read(out->daily_path).find("### LEARNINGS (excerpt)\n\n```\nline 20\n"), std::string::npos);
  EXPECT_EQ(marrowix_workspace::read_pipeline_pending_total(root), 3u);

  const std::pair<const char*, std::optional<std::uint32_t>> states[] = {
      {R"({"pending":{"learnings":1,"errors":2}})", std::nullopt},
      {R"({"pending":{"learnings":-1,"errors":2,"features":0}})", std::nullopt},
      {R"({"pending":{"learnings":1.5,"errors":2,"features":0}})", std::nullopt},
      {R"({"pending":{"learnings":4294967295,"errors":2,"features":0}})", 4294967295u},
      {"not json", std::nullopt},
  };
  for (const auto& [text, total] : states) {
    std::ofstream(root / ".learnings/.pipeline-state.json") << text;
    EXPECT_EQ(marrowix_workspace::read_pipeline_pending_total(root), total) << text;
  }
}

TEST(MarrowixWorkspace, TheRootComesFromTheEnvironmentThenTheConfiguration) {
  test::TempHome home;
  types::KernelConfig c = types::KernelConfig::defaults();
  test::EnvGuard a("MARROWIX_WORKSPACE", "   ");
  test::EnvGuard b("KESTOVAN_SKILLS_WORKSPACE", " /from/skills/env ");
  EXPECT_EQ(marrowix_workspace::resolve_marrowix_workspace_root(c), "/from/skills/env");
  test::EnvGuard b2("KESTOVAN_SKILLS_WORKSPACE", std::nullopt);
  c.marrowix_workspace.workspace_path = "/configured";
  EXPECT_EQ(marrowix_workspace::resolve_marrowix_workspace_root(c), "/configured");
  c.marrowix_workspace.workspace_path.reset();
  EXPECT_EQ(marrowix_workspace::resolve_marrowix_workspace_root(c), home.data_home() / "skills-workspace");
  marrowix_workspace::run_startup_export_if_configured(c);
  EXPECT_FALSE(fs::exists(home.data_home() / "skills-workspace"));  // the start-up export never creates it
}

// ---- skill drafts ----------------------------------------------------------------------------

TEST(SkillsStaging, LearnPrefix) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"   [LeArN]   summarise the logs  ", "summarise the logs"},
      {"[learn]", "User-requested skill capture"},
      {"[learn] \t ", "User-requested skill capture"},
      {"learn this", std::nullopt},
      {"[learning] x", std::nullopt},
      {"[learn]now", "now"},
      {"\u4e2d\u6587\u4e2d\u6587", std::nullopt},
      {"[learn] " + std::string(600, 'a'), std::string(512, 'a')},
      {"[learn] " + std::string(511, 'a') + "\u00e9", std::string(511, 'a')},
  };
  for (const auto& [message, intent] : cases)
    EXPECT_EQ(skills_staging::learn_prefixed_intent(message), intent) << message;
}

TEST(SkillsStaging, DraftsRenderInTheirFixedLayout) {
  types::LearningFrameV1 f;
  f.intent = "I";
  f.run_id = "R";
  f.op = types::LearningOp::Capture;
  f.outcome = types::LearningOutcome::Ok;
  f.tier = types::LearningTier::User;
  f.episode = "E";
  EXPECT_EQ(skills_staging::render_skill_draft_markdown(f),
            "# I\n\n## Meta\n\n- run_id: R\n- frame_version: 1\n- op: capture\n- outcome: ok\n- tier: user\n"
            "## Episode\n\nE\n");
  f.scope = types::LearningScope{};
  f.refs = types::LearningRefs{};
  EXPECT_EQ(skills_staging::render_skill_draft_markdown(f).find("Refs"), std::string::npos);
  f.scope->channel = "telegram";
  f.refs->bundle_path = "b";
  f.user_note = "note";
  f.tags = {"a", "b"};
  EXPECT_EQ(skills_staging::render_skill_draft_markdown(f),
            "# I\n\n## Meta\n\n- run_id: R\n- frame_version: 1\n- op: capture\n- outcome: ok\n- tier: user\n"
            "- channel: telegram\n\n## User note\n\nnote\n\n## Refs\n\n- bundle_path: b\n\n## Tags\n\na, b\n\n"
            "## Episode\n\nE\n");
}

TEST(SkillsStaging, TurnFramesAreWrittenIntoTheStagingFolder) {
  test::TempDir home;
  auto frame = skills_staging::frame_from_agent_learn_turn("tidy up", "  [learn] tidy up  ", "", "agent-1", true);
  EXPECT_TRUE(frame.run_id.starts_with("api-"));
  EXPECT_EQ(frame.outcome, types::LearningOutcome::Partial);
  EXPECT_EQ(frame.episode, "## User message\n\n[learn] tidy up\n\n## Assistant\n\n");
  auto path = skills_staging::write_skill_draft_markdown(home.path(), frame);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->parent_path(), home / "skills/staging");
  EXPECT_TRUE(path->filename().string().starts_with("draft-" + frame.run_id + "-"));
  EXPECT_NE(read(*path).find("- agent_id: agent-1"), std::string::npos);

  frame.run_id = "a b/c";
  auto sanitized = skills_staging::write_skill_draft_markdown(home.path(), frame);
  EXPECT_TRUE(sanitized->filename().string().starts_with("draft-a_b_c-"));
  frame.intent.clear();
  auto refused = skills_staging::write_skill_draft_markdown(home.path(), frame);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "intent must be non-empty");
}

// ---- probe agents and missions ---------------------------------------------------------------

types::AgentEntry probe_entry(const std::string& name, std::int64_t created_secs) {
  return types::AgentEntry::spawned(types::AgentId::generate(), name, types::AgentManifest{},
                                    types::SessionId::generate(), std::nullopt,
                                    base::Timestamp::from_unix_seconds(created_secs));
}

TEST(ProbeAgents, FamiliesAreRecognisedByPrefixInAnyCase) {
  EXPECT_EQ(internal_automation_probe::probe_family("OFFLINE-CRON-7"), "offline-cron");
  EXPECT_EQ(internal_automation_probe::probe_family("allowlist-probe"), "allowlist-probe");
  EXPECT_FALSE(internal_automation_probe::probe_family("offline-cro"));
  EXPECT_FALSE(internal_automation_probe::probe_family("my-offline-cron"));
}

TEST(ProbeAgents, ConsolidationKeepsTheBusiestThenNewestAndCollectionDropsTheUnreferenced) {
  test::TempDir home;
  std::vector<types::AgentEntry> agents = {probe_entry("allowlist-probe-a", 100), probe_entry("allowlist-probe-b", 200),
                                           probe_entry("allowlist-probe-c", 300), probe_entry("offline-cron-x", 100),
                                           probe_entry("offline-cron-y", 200),    probe_entry("assistant", 1)};
  std::unordered_map<types::AgentId, std::size_t> jobs = {{agents[0].id, 2}, {agents[5].id, 0}};
  std::vector<std::string> killed;
  fs::create_directories(home / "agents/allowlist-probe-b");
  internal_automation_probe::ProbeCleanupOps ops{
      [&](const types::AgentId& id) { return jobs.contains(id) ? jobs[id] : 0u; },
      [&](const types::AgentId& from, const types::AgentId& to) {
        const std::size_t n = jobs[from];
        jobs[to] += n;
        jobs[from] = 0;
        return n;
      },
      [&](const types::AgentId& id) -> KernelResult<void> {
        for (const auto& a : agents)
          if (a.id == id) killed.push_back(a.name);
        return {};
      }};
  EXPECT_EQ(internal_automation_probe::consolidate_internal_probe_agent_families(agents, home.path(), ops), 3u);
  std::sort(killed.begin(), killed.end());
  EXPECT_EQ(killed, (std::vector<std::string>{"allowlist-probe-b", "allowlist-probe-c", "offline-cron-x"}));
  EXPECT_FALSE(fs::exists(home / "agents/allowlist-probe-b"));
  ASSERT_EQ(std::distance(fs::directory_iterator(home / "agents/.removed"), fs::directory_iterator()), 1);
  // Moved aside as "{name}-{unix seconds}", never deleted.
  const std::string moved = fs::directory_iterator(home / "agents/.removed")->path().filename().string();
  ASSERT_TRUE(moved.starts_with("allowlist-probe-b-")) << moved;
  EXPECT_EQ(moved.find_first_not_of("0123456789", 18), std::string::npos) << moved;
  EXPECT_GT(moved.size(), 18u);

  std::vector<types::AgentEntry> survivors = {agents[0], agents[4], agents[5]};
  killed.clear();
  EXPECT_EQ(internal_automation_probe::gc_unreferenced_internal_probe_agents(survivors, home.path(), ops), 1u);
  EXPECT_EQ(killed, std::vector<std::string>{"offline-cron-y"});
}

TEST(ProbeAgents, WorkspaceRemovalNeverLeavesTheAgentsFolder) {
  test::TempDir home;
  fs::create_directories(home / "outside");
  for (const char* name : {"", "../outside", "a/b", "a\\b", ".."}) {
    internal_automation_probe::remove_agent_workspace_best_effort(home.path(), name);
    EXPECT_TRUE(fs::exists(home / "outside"));
  }
  EXPECT_FALSE(fs::exists(home / "agents/.removed"));
}

TEST(MissionCapability, EnablingIsIdempotentAndReplacesTheToolSurface) {
  types::AgentManifest m;
  m.metadata["plix_tool_surface"] = nlohmann::json{{"patch_profile", "OTHER"}, {"extra", 1}};
  m.metadata["keep"] = 1;
  auto_enable_mission_manifest(m);
  auto_enable_mission_manifest(m);
  EXPECT_TRUE(m.mission.enabled);
  EXPECT_EQ(m.metadata["plix_tool_surface"], (nlohmann::json{{"patch_profile", "MISSION_FLOOR"}}));
  EXPECT_EQ(m.metadata["keep"], 1);
}

}  // namespace
}  // namespace kestovan::kernel
