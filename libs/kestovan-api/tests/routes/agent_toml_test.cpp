#include "routes/agent_toml.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestovan/base/record.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::api::routes {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

types::AgentEntry entry_named(std::string name) {
  types::AgentManifest m;
  m.name = name;
  m.description = "helps";
  m.model.provider = "openai";
  m.model.model = "gpt-4o";
  m.model.temperature = 0.7f;
  return types::AgentEntry::spawned(types::AgentId::generate(), std::move(name), std::move(m),
                                    types::SessionId::generate(), std::nullopt, base::Timestamp::now());
}

TEST(AgentTomlPatch, EditsManagedKeysAndKeepsTheRest) {
  auto e = entry_named("scout");
  e.manifest.pinned_model = "";
  e.manifest.metadata = {{"a", nullptr}, {"b", 1}};
  e.identity.color = "#fff";
  auto out = patch_agent_toml_text(
      "# a comment\nzeta_unknown = 5\npinned_model = \"old\"\n[model]\nextra = \"kept\"\nprovider = \"x\"\n"
      "[identity]\nemoji = \"*\"\n[autonomous]\nmax_iterations = 3\nquiet = true\n",
      e, AgentTomlScope::Edits);
  ASSERT_TRUE(out);
  auto v = base::parse_toml(*out);
  ASSERT_TRUE(v) << *out;
  EXPECT_EQ(v->find("zeta_unknown")->uint_value, 5u);
  EXPECT_EQ(v->find("pinned_model"), nullptr);
  EXPECT_EQ(v->find("model")->find("extra")->text, "kept");
  EXPECT_EQ(v->find("model")->find("provider")->text, "openai");
  EXPECT_EQ(v->find("identity")->find("color")->text, "#fff");
  EXPECT_EQ(v->find("identity")->find("emoji"), nullptr);
  // No autonomous section in the manifest: the file's table stays as it was.
  EXPECT_EQ(v->find("autonomous")->find("max_iterations")->uint_value, 3u);
  EXPECT_TRUE(v->find("autonomous")->find("quiet")->boolean);
  EXPECT_EQ(v->find("metadata")->entries.size(), 1u);
  EXPECT_NE(out->find("temperature = 0.699999988079071"), std::string::npos) << *out;
  EXPECT_EQ(out->find("# a comment"), std::string::npos);
  EXPECT_LT(out->find("description ="), out->find("name ="));  // keys sorted
}

TEST(AgentTomlPatch, OddShapesAndWholeManifestScope) {
  auto e = entry_named("scout");
  auto out = patch_agent_toml_text("model = \"a string\"\n", e, AgentTomlScope::Edits);
  ASSERT_TRUE(out);
  auto v = base::parse_toml(*out);
  EXPECT_EQ(v->find("model")->text, "a string");
  EXPECT_EQ(v->find("name")->text, "scout");
  EXPECT_FALSE(patch_agent_toml_text("name = [", e, AgentTomlScope::Edits));

  // Sections no single-field route touches: kept by the edits, replaced by a whole manifest.
  e.manifest.module = "builtin:custom";
  e.manifest.tools["web_search"].params["depth"] = 2;
  e.manifest.exec_policy = types::ExecPolicy{};
  e.manifest.exec_policy->timeout_secs = 9;
  e.manifest.mission.enabled = true;
  const std::string stale =
      "module = \"old\"\nschedule = \"old\"\ncapabilities = \"old\"\ntools = \"old\"\n"
      "exec_policy = \"old\"\nmission = \"old\"\n";
  auto edits = base::parse_toml(*patch_agent_toml_text(stale, e, AgentTomlScope::Edits));
  auto whole = base::parse_toml(*patch_agent_toml_text(stale, e, AgentTomlScope::WholeManifest));
  ASSERT_TRUE(edits && whole);
  for (const char* key : {"module", "schedule", "capabilities", "tools", "exec_policy", "mission"}) {
    EXPECT_EQ(edits->find(key)->text, "old") << key;
    const auto* replaced = whole->find(key);
    EXPECT_TRUE(replaced == nullptr || replaced->text != "old") << key;
  }
  EXPECT_EQ(whole->find("module")->text, "builtin:custom");
  EXPECT_EQ(whole->find("tools")->find("web_search")->find("params")->find("depth")->uint_value, 2u);
  EXPECT_EQ(whole->find("exec_policy")->find("timeout_secs")->uint_value, 9u);
  EXPECT_TRUE(whole->find("mission")->find("enabled")->boolean);
  EXPECT_NE(whole->find("capabilities"), nullptr);
}

TEST(AgentTomlSync, CreatesRewritesOnlyOnChangeAndMovesAnUnparsableFileAside) {
  kestovan::test::TempDir dir;
  auto home = dir.path();
  auto e = entry_named("scout");
  auto path = home / "agents" / "scout" / "agent.toml";
  sync_agent_toml_for_kernel(home, e);
  ASSERT_TRUE(fs::exists(path));
  auto first = read(path);
  auto back = base::from_toml<types::AgentManifest>(first);
  ASSERT_TRUE(back) << first;
  EXPECT_EQ(back->model.model, "gpt-4o");
  EXPECT_FLOAT_EQ(back->model.temperature, 0.7f);

  auto stamp = fs::last_write_time(path);
  fs::last_write_time(path, stamp - std::chrono::hours(1));
  sync_agent_toml_for_kernel(home, e);  // nothing changed: not written
  EXPECT_EQ(fs::last_write_time(path), stamp - std::chrono::hours(1));

  write(path, "name = [ broken\n");
  e.manifest.description = "changed";
  sync_agent_toml_for_kernel(home, e);
  EXPECT_EQ(read(path.string() + ".unparsable"), "name = [ broken\n");
  EXPECT_EQ(base::from_toml<types::AgentManifest>(read(path))->description, "changed");

  auto evil = entry_named("../escape");
  sync_agent_toml_for_kernel(home, evil);
  EXPECT_FALSE(fs::exists(home / "escape"));
  EXPECT_FALSE(fs::exists(home / "agents" / ".." / "escape"));
}

}  // namespace
}  // namespace kestovan::api::routes
