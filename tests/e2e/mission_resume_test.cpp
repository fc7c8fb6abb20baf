// A mission-enabled agent whose graph memory was written by an older release, holding a running
// mission: the daemon upgrades the file at start-up and records that the mission waits to be
// resumed. An agent without a graph-memory file gets none.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_daemon.hpp"
#include "db_rows.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;

// The layout of an older release: four node columns, edges without weights or foreign keys.
void write_old_graph(const fs::path& db, const std::string& agent_id) {
  fs::create_directories(db.parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  const nlohmann::json mission = {{"mission_id", "m-e2e"},
                                  {"objective_md", "Migrate the\n  billing service"},
                                  {"state", "running"},
                                  {"milestone_ids", nlohmann::json::array()},
                                  {"created_at", "2026-01-02T03:04:05Z"}};
  const nlohmann::json node = {{"id", "7a1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"},
                               {"memory_category", "mission"},
                               {"importance_score", 0.5},
                               {"agent_id", agent_id},
                               {"node_type", {{"type", "mission"}, {"mission", mission}}},
                               {"edges", nlohmann::json::array()}};
  const std::string sql =
      "CREATE TABLE plix_graph_nodes (id TEXT PRIMARY KEY, node_type TEXT NOT NULL, payload TEXT NOT NULL, "
      "timestamp INTEGER NOT NULL);"
      "CREATE TABLE plix_graph_edges (from_id TEXT NOT NULL, to_id TEXT NOT NULL, label TEXT NOT NULL, "
      "PRIMARY KEY (from_id, to_id, label));"
      "INSERT INTO plix_graph_nodes VALUES ('7a1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d', 'mission', '" +
      node.dump() + "', 1767323045);";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(handle);
}

TEST(DaemonMissions, AnOldGraphFileWithARunningMissionIsUpgradedAndItsResumeRecorded) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  std::map<std::string, std::string> ids;
  for (const char* name : {"mission-keeper", "mission-empty"}) {
    const std::string toml = std::string("name = \"") + name + "\"\n[mission]\nenabled = true\n";
    auto made = d.send("POST", "/api/agents", nlohmann::json{{"manifest_toml", toml}}.dump());
    ASSERT_EQ(made.status, 201u) << made.body;
    ids[name] = nlohmann::json::parse(made.body)["agent_id"];
  }
  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();

  const fs::path home = d.root.path() / "home";
  const fs::path graph = home / "agents" / ids["mission-keeper"] / "plix_memory.db";
  write_old_graph(graph, ids["mission-keeper"]);

  d.restart("second.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();

  const auto columns = db_rows(graph, "SELECT name FROM pragma_table_info('plix_graph_nodes')");
  ASSERT_EQ(columns.size(), 7u);
  EXPECT_EQ(columns[6][0], "feature_id");
  EXPECT_EQ(db_rows(graph, "SELECT COUNT(*) FROM pragma_foreign_key_list('plix_graph_edges')")[0][0], "2");
  EXPECT_EQ(db_rows(graph, "SELECT COUNT(*) FROM plix_nodes_fts")[0][0], "1");
  EXPECT_EQ(db_rows(graph, "PRAGMA journal_mode")[0][0], "wal");
  EXPECT_FALSE(fs::exists(home / "agents" / ids["mission-empty"] / "plix_memory.db"));

  const auto events = db_rows(home / "data" / "duskwell.db",
                              "SELECT agent_id, mission_id, event_json FROM mission_events WHERE "
                              "json_extract(event_json, '$.event') = 'mission_resume_required' ORDER BY id");
  ASSERT_EQ(events.size(), 1u) << d.daemon->log();
  EXPECT_EQ(events[0][0], ids["mission-keeper"]);
  EXPECT_EQ(events[0][1], "m-e2e");
  const auto event = nlohmann::ordered_json::parse(events[0][2]);
  std::vector<std::string> keys;
  for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "mission_id", "objective_preview", "last_state"}));
  EXPECT_EQ(event["event"], "mission_resume_required");
  EXPECT_EQ(event["objective_preview"], "Migrate the billing service");
  EXPECT_EQ(event["last_state"], "running");
}

}  // namespace
}  // namespace kestovan::e2e
