#include "kestovan/types/agent_entry.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestovan::types {
namespace {

using base::Timestamp;

AgentEntry fresh() {
  AgentManifest m;
  m.name = "scout";
  m.tags = {"a", "b"};
  return AgentEntry::spawned(AgentId::generate(), "scout", m, SessionId::generate(), std::nullopt,
                             Timestamp::from_unix_seconds(1000));
}

TEST(AgentEntryTest, SpawnedEntry) {
  AgentEntry e = fresh();
  EXPECT_EQ(e.state, AgentState::Running);
  EXPECT_EQ(e.mode, AgentMode::Full);
  EXPECT_EQ(e.created_at, e.last_active);
  EXPECT_EQ(e.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(e.children.empty());
  EXPECT_EQ(e.identity, AgentIdentity{});
  EXPECT_EQ(e.turn_stats, AgentTurnStats{});

  AgentEntry r = AgentEntry::restored(e.id, "scout", e.manifest, AgentState::Suspended, e.created_at, e.session_id,
                                      AgentIdentity{}, Timestamp::from_unix_seconds(2000));
  EXPECT_EQ(r.mode, AgentMode::Full);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.parent);
  EXPECT_EQ(r.state, AgentState::Suspended);
}

TEST(AgentEntryTest, RecordingTurns) {
  AgentEntry e = fresh();
  auto t1 = Timestamp::from_unix_seconds(1100), t2 = Timestamp::from_unix_seconds(1200),
       t3 = Timestamp::from_unix_seconds(1300);
  e.record_success(250, "served by gpt-4o-mini", 10, 20, t1);
  EXPECT_EQ(e.turn_stats.turns_ok, 1u);
  EXPECT_EQ(e.turn_stats.last_turn_at, e.turn_stats.last_success_at);
  EXPECT_FALSE(e.turn_stats.last_error_at);
  EXPECT_EQ(e.last_active, t1);

  e.record_failure("timeout", t2);
  EXPECT_EQ(e.turn_stats.turns_err, 1u);
  EXPECT_EQ(e.turn_stats.last_turn_at, t2);
  EXPECT_EQ(e.turn_stats.last_error_at, t2);
  EXPECT_EQ(e.turn_stats.last_success_at, t1);
  EXPECT_EQ(e.turn_stats.last_error_summary, "timeout");

  e.record_success(100, std::nullopt, 1, 2, t3);
  EXPECT_FALSE(e.turn_stats.last_fallback_note);  // cleared by a turn without a note
  EXPECT_EQ(e.turn_stats.last_output_tokens, 2u);

  e.turn_stats.turns_ok = std::numeric_limits<std::uint64_t>::max();
  e.turn_stats.turns_err = std::numeric_limits<std::uint64_t>::max();
  e.record_success(1, std::nullopt, 0, 0, t3);
  e.record_failure("again", t3);
  EXPECT_EQ(e.turn_stats.turns_ok, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e.turn_stats.turns_err, std::numeric_limits<std::uint64_t>::max());
}

TEST(AgentEntryTest, CopiesAreDeep) {
  AgentEntry a = fresh();
  AgentEntry b = a;
  b.manifest.tags.push_back("c");
  b.children.push_back(AgentId::generate());
  EXPECT_EQ(a.manifest.tags.size(), 2u);
  EXPECT_TRUE(a.children.empty());
}

}  // namespace
}  // namespace kestovan::types
