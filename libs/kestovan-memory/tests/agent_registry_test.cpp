#include <gtest/gtest.h>

#include "memory_fixture.hpp"
#include "support/values.hpp"

namespace kestovan::memory {
namespace {

types::AgentEntry entry(const std::string& name) {
  types::AgentManifest manifest;
  manifest.name = name;
  return types::AgentEntry::spawned(types::AgentId::generate(), name, manifest, types::SessionId::generate(),
                                    std::nullopt, base::Timestamp::now());
}

class AgentRegistryTest : public testing::SubstrateTest {
 protected:
  StructuredStore& store() { return substrate->structured(); }
};

TEST_F(AgentRegistryTest, SaveTwiceKeepsOneRowAndItsCreationTime) {
  auto a = entry("Ops");
  a.identity.emoji = "x";
  ASSERT_TRUE(store().save_agent(a));
  exec("UPDATE agents SET created_at = '2001-01-01T00:00:00+00:00'");
  ASSERT_TRUE(store().save_agent(a));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agents"), 1);
  EXPECT_EQ(text("SELECT created_at FROM agents"), "2001-01-01T00:00:00+00:00");
  EXPECT_EQ(text("SELECT state FROM agents"), "\"running\"");
  EXPECT_EQ(text("SELECT identity FROM agents"),
            R"({"emoji":"x","avatar_url":null,"color":null,"archetype":null,"vibe":null,"greeting_style":null})");
  auto all = store().load_all_agents();
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, a.id);
  EXPECT_EQ((*all)[0].session_id, a.session_id);
  EXPECT_EQ((*all)[0].identity.emoji, "x");
  EXPECT_EQ((*all)[0].manifest, a.manifest);
}

TEST_F(AgentRegistryTest, BadRowsAreSkippedNotFatal) {
  ASSERT_TRUE(store().save_agent(entry("Ops")));
  auto dup = entry("ops");
  ASSERT_TRUE(store().save_agent(dup));
  auto bad_manifest = entry("broken");
  ASSERT_TRUE(store().save_agent(bad_manifest));
  exec("UPDATE agents SET manifest = X'9281' WHERE name = 'broken'");  // truncated MessagePack
  auto bad_state = entry("weird");
  ASSERT_TRUE(store().save_agent(bad_state));
  exec("UPDATE agents SET state = '\"dancing\"', session_id = '' WHERE name = 'weird'");
  auto all = store().load_all_agents();
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, "Ops");
}

TEST_F(AgentRegistryTest, OldTableWithoutLaterColumnsLoads) {
  auto a = entry("Legacy");
  exec("INSERT INTO agents (id, name, manifest, state, created_at, updated_at) VALUES ('" + a.id.to_string() +
       "', 'Legacy', X'" + test::hex(base::to_msgpack(a.manifest)) + "', '\"suspended\"', 'not a time', 'x')");
  auto all = store().load_all_agents();
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].state, types::AgentState::Suspended);
  EXPECT_FALSE((*all)[0].identity.emoji);
}

}  // namespace
}  // namespace kestovan::memory
