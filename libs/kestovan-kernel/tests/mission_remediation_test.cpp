#include "kestovan/kernel/mission_remediation.hpp"

#include <gtest/gtest.h>

#include "kestovan/base/crypto.hpp"
#include "plix/memory/store.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;

TEST(MissionRemediation, EachLoadedProjectSkillBecomesOneFactInTheAgentsGraph) {
  test::TempDir home;
  const std::string agent = "0b0c8d6e-8d1f-4b59-9d2c-3f0e6f1b2a11";
  fs::create_directories(home.path() / "agents" / agent);
  const fs::path folder = "/work/project/ws";
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(mission_remediation::record_project_local_skill_load(agent, "lint", folder, home.path()));

  auto store = plix::memory::SqliteGraphStore::open((home.path() / "agents" / agent / "plix_memory.db").string());
  ASSERT_TRUE(store) << store.error();
  auto facts = (*store)->find_by_type("semantic");
  ASSERT_TRUE(facts) << facts.error();
  ASSERT_EQ(facts->size(), 2u);  // nothing is deduplicated
  const auto& node = facts->front();
  EXPECT_EQ(node.agent_id, agent);
  const auto* fact = node.node_type.get_if<plix::memory::SemanticNode>();
  ASSERT_NE(fact, nullptr);
  EXPECT_EQ(fact->fact, "Project-local skill loaded: lint");
  EXPECT_FLOAT_EQ(fact->confidence, 0.55F);
  EXPECT_EQ(fact->tags, (std::vector<std::string>{"skill:project-local", "skill:lint",
                                                  "cwd:" + base::sha256_hex(folder.string()).substr(0, 12)}));
  EXPECT_NE(facts->at(0).id, facts->at(1).id);

  // An id that is not one path component never names a file.
  EXPECT_FALSE(mission_remediation::record_project_local_skill_load("../x", "lint", folder, home.path()));
}

}  // namespace
}  // namespace kestovan::kernel
