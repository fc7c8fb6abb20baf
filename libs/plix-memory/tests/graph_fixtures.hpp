#pragma once
// Nodes of every kind, raw SQL probes and store opening, shared by the graph-store tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "plix/memory/store.hpp"

namespace plix::memory::fixtures {

namespace kb = kestovan::base;

inline std::unique_ptr<SqliteGraphStore> open_store(const std::filesystem::path& path) {
  auto s = SqliteGraphStore::open(path.string());
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? std::move(*s) : nullptr;
}

// One value of a single-row query on the store's own connection (0 when no row).
inline std::int64_t scalar(kb::SqliteConnection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message);
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row) << sql;
  return row && *row ? st->column_int64(0) : 0;
}

inline std::string text_of(kb::SqliteConnection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) return "<" + st.error().message + ">";
  auto row = st->step();
  if (!row || !*row || st->column_type(0) == kb::SqlType::Null) return "<null>";
  return std::string(st->column_text_view(0));
}

inline std::vector<std::string> column_list(kb::SqliteConnection& conn, const std::string& table) {
  std::vector<std::string> out;
  auto st = conn.prepare("SELECT name FROM pragma_table_info('" + table + "')");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.emplace_back(st->column_text_view(0));
  }
  return out;
}

// The whole schema and every table's rows as text, to show that an open changed nothing.
inline std::string dump(kb::SqliteConnection& conn) {
  std::string out;
  auto append_query = [&](const std::string& sql) {
    auto st = conn.prepare(sql);
    if (!st) return;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      for (int c = 0; c < st->column_count(); ++c) {
        out += st->column_type(c) == kb::SqlType::Null ? "NULL" : std::string(st->column_text_view(c));
        out += '|';
      }
      out += '\n';
    }
  };
  append_query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (const char* t :
       {"plix_graph_nodes", "plix_graph_edges", "plix_trajectories", "plix_nodes_fts", "plix_failures_fts"})
    append_query(std::string("SELECT * FROM ") + t + " ORDER BY 1, 2");
  return out;
}

inline PlixMemoryNode owned(PlixMemoryNode n, const std::string& agent) {
  n.agent_id = agent;
  return n;
}

inline contracts::Mission mission_record(const std::string& id, contracts::MissionState state,
                                         const std::string& objective = "Ship the thing") {
  contracts::Mission m;
  m.mission_id.value = id;
  m.objective_md = objective;
  m.state = state;
  m.milestone_ids = {"m1", "m2"};
  m.created_at = kb::Timestamp::from_unix_seconds(1700000000);
  return m;
}

inline PlixMemoryNode mission_node(const std::string& agent, const contracts::Mission& m) {
  PlixMemoryNode n;
  n.id = kb::Uuid::v4();
  n.memory_category = MemoryCategory::Mission;
  n.agent_id = agent;
  n.node_type = MissionPayload{m};
  return n;
}

inline PlixMemoryNode feature_node(const std::string& agent, const std::string& feature_id,
                                   contracts::FeatureStatus status = contracts::FeatureStatus::Pending) {
  contracts::Feature f;
  f.feature_id.value = feature_id;
  f.description = "Build the parser";
  f.status = status;
  f.skill_name = "rust";
  f.touches_files = {"src/a.rs", "src/b \"q\".rs"};
  f.preconditions = {contracts::FeatureId{"f0"}};
  PlixMemoryNode n;
  n.id = kb::Uuid::v4();
  n.memory_category = MemoryCategory::Feature;
  n.agent_id = agent;
  n.node_type = FeaturePayload{f};
  return n;
}

inline PlixMemoryNode assertion_node(const std::string& agent, const std::string& assertion_id) {
  contracts::Assertion a;
  a.assertion_id = assertion_id;
  a.description = "Parser accepts input";
  a.state = contracts::AssertionState::Passed;
  a.verification_steps = {
      contracts::VerificationStep{contracts::VerificationStepAlternatives::ShellCommand{"cargo test", 0}}};
  PlixMemoryNode n;
  n.id = kb::Uuid::v4();
  n.memory_category = MemoryCategory::Assertion;
  n.agent_id = agent;
  n.node_type = AssertionPayload{a};
  return n;
}

inline PlixMemoryNode handoff_node(const std::string& agent, const std::string& feature_id) {
  contracts::Handoff h;
  h.feature_id.value = feature_id;
  h.agent_id = "worker";
  h.salient_summary = "Parser done";
  h.what_was_implemented_md = "the lexer";
  h.what_was_left_undone_md = "error recovery";
  contracts::DiscoveredIssue issue;
  issue.description = "flaky tokenizer";
  h.discovered_issues = {issue};
  PlixMemoryNode n;
  n.id = kb::Uuid::v4();
  n.memory_category = MemoryCategory::Handoff;
  n.agent_id = agent;
  n.node_type = HandoffPayload{h};
  return n;
}

inline PlixMemoryNode extension_node(const std::string& agent) {
  PlixMemoryNode n;
  n.id = kb::Uuid::v4();
  n.memory_category = MemoryCategory::Extension;
  n.agent_id = agent;
  n.node_type = ExtensionNode{"widget", 1, nlohmann::json{{"colour", "teal"}}};
  return n;
}

inline PlixMemoryNode episode_node(const std::string& agent, std::int64_t ts) {
  return owned(PlixMemoryNode::new_episode(kb::Uuid::v4(), ts, {"read_file"}, std::nullopt, std::nullopt), agent);
}

inline PlixMemoryNode fact_node(const std::string& agent, const std::string& fact) {
  return owned(PlixMemoryNode::new_fact(fact, kb::Uuid::v4(), 0.8F), agent);
}

inline PlixMemoryNode failure_node(const std::string& agent, const std::string& message) {
  auto n = PlixMemoryNode::new_tool_execution_failure_with_source("shell", message, std::string("s1"),
                                                                  std::string("mcp"), std::string("exec"));
  n.node_type.get_if<FailurePayload>()->failure.recorded_at = 1700000100;
  return owned(std::move(n), agent);
}

inline PlixMemoryNode runtime_state_node(const std::string& agent, std::int64_t updated_at) {
  RuntimeStateNode r;
  r.agent_id = agent;
  r.turn_count = 3;
  r.updated_at = updated_at;
  PlixMemoryNode n;
  n.id = runtime_state_node_id(agent);
  n.memory_category = MemoryCategory::RuntimeState;
  n.agent_id = agent;
  n.node_type = RuntimeStatePayload{r};
  return n;
}

inline PlixMemoryNode trajectory_node(const std::string& agent, const kb::Uuid& episode, std::int64_t at) {
  TrajectoryNode t;
  t.episode_id = episode;
  t.recorded_at = at;
  t.session_id = "s1";
  return PlixMemoryNode::new_trajectory(std::move(t), agent);
}

}  // namespace plix::memory::fixtures
