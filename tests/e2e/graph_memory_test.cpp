// Graph memory through the real daemon: each turn leaves an episode chained to the previous
// one in the agent's plix_memory.db and the facts of what the user said; those and a fact
// another writer stored reach the next request's system prompt at the fake provider and are
// counted as referenced, the status route shows the counters, and an agent with memory off
// writes and injects nothing.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api_daemon.hpp"
#include "db_rows.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kFactId = "3f2e1d0c-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

// A fact as another writer of the file (the PLIX side, a tool) leaves it.
void put_fact(const fs::path& db, const std::string& agent_id, const std::string& fact) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_busy_timeout(handle, 5000);
  const Json node = {{"id", kFactId},
                     {"memory_category", "semantic"},
                     {"importance_score", 0.5},
                     {"agent_id", agent_id},
                     {"node_type",
                      {{"type", "semantic"},
                       {"fact", fact},
                       {"confidence", 0.9},
                       {"source_turn_id", "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"}}},
                     {"edges", Json::array()}};
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle,
                               "INSERT INTO plix_graph_nodes (id, node_type, payload, timestamp) VALUES (?1, "
                               "'semantic', ?2, ?3)",
                               -1, &st, nullptr),
            SQLITE_OK);
  const std::string payload = node.dump();
  sqlite3_bind_text(st, 1, kFactId, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(handle);
  sqlite3_finalize(st);
  sqlite3_close(handle);
}

std::string system_prompt_of(const Json& body) {
  for (const auto& m : body["messages"])
    if (m["role"] == "system" && m["content"].is_string()) return m["content"].get<std::string>();
  return "";
}

TEST(GraphMemoryDaemon, TurnsChainEpisodesAndTheNextPromptCarriesTheStoredFact) {
  test::FakeProvider provider;
  for (int i = 0; i < 4; ++i) provider.push(test::FakeReply::text("Noted."));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();
  ASSERT_FALSE(agent.empty());
  const fs::path db = d.root.path() / "home" / "agents" / agent / "plix_memory.db";

  auto first =
      d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"My name is Ada Lovelace. Hi there!"})");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(fs::exists(db)) << d.daemon->log();
  EXPECT_EQ(db_rows(db, "SELECT COUNT(*) FROM plix_graph_nodes WHERE node_type = 'episode'")[0][0], "1");
  // The turn's own fact, from what the user said.
  EXPECT_EQ(db_rows(db,
                    "SELECT json_extract(payload, '$.node_type.fact') FROM plix_graph_nodes WHERE node_type = "
                    "'semantic'"),
            (std::vector<std::vector<std::string>>{{"User said: My name is Ada Lovelace"}}));
  EXPECT_EQ(system_prompt_of(provider.body(0)).find("## KnownFacts"), std::string::npos);

  put_fact(db, agent, "The user's cat is called Miso");
  auto second = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"what is my cat called?"})");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string system = system_prompt_of(provider.body(1));
  EXPECT_NE(system.find("\n## KnownFacts\n- The user's cat is called Miso [conf=0.90 recur=0 refs=0 src=n/a]\n"),
            std::string::npos)
      << system;
  EXPECT_NE(system.find("\n- User said: My name is Ada Lovelace [conf=0.85 recur=0 refs=0 src="), std::string::npos)
      << system;

  // The second episode follows the first; the fact shown was counted.
  EXPECT_EQ(db_rows(db, "SELECT COUNT(*) FROM plix_graph_nodes WHERE node_type = 'episode'")[0][0], "2");
  EXPECT_EQ(db_rows(db, "SELECT COUNT(*) FROM plix_graph_edges WHERE label = 'follows'")[0][0], "1");
  EXPECT_EQ(db_rows(db, "SELECT COUNT(*) FROM plix_trajectories")[0][0], "2");
  EXPECT_EQ(db_rows(db, std::string("SELECT json_extract(payload, '$.node_type.reference_count') FROM "
                                    "plix_graph_nodes WHERE id = '") +
                            kFactId + "'")[0][0],
            "1");

  auto status = Json::parse(d.get("/api/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object());
  const Json& metrics = status["graph_memory_context_metrics"];
  EXPECT_GE(metrics["injected_semantic_total"].get<int>(), 1) << metrics;
  EXPECT_GE(metrics["provenance_lines_total"].get<int>(), 1) << metrics;
  const Json& debug = status["graph_memory_selection_debug"];
  ASSERT_TRUE(debug.is_array() && !debug.empty()) << debug;
  EXPECT_EQ(debug[0]["block"], "KnownFacts");
  EXPECT_EQ(debug[0]["fact"], "The user's cat is called Miso");

  // Memory off in the manifest: no episode is written and nothing is injected.
  const std::string toml =
      "name = \"forgetful\"\n[model]\nprovider = \"openai\"\nmodel = \"gpt-4o-mini\"\napi_key_env = "
      "\"E2E_FAKE_KEY\"\n[metadata]\nmemory_enabled = false\n";
  auto made = d.send("POST", "/api/agents", Json{{"manifest_toml", toml}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string off = Json::parse(made.body)["agent_id"];
  const fs::path off_db = d.root.path() / "home" / "agents" / off / "plix_memory.db";
  if (fs::exists(off_db)) put_fact(off_db, off, "The user's cat is called Miso");
  auto third = d.send("POST", "/api/agents/" + off + "/message", R"({"message":"what is my cat called?"})");
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(system_prompt_of(provider.body(2)).find("KnownFacts"), std::string::npos);
  if (fs::exists(off_db)) {
    EXPECT_EQ(db_rows(off_db, "SELECT COUNT(*) FROM plix_graph_nodes WHERE node_type = 'episode'")[0][0], "0");
  }
}

// A prompt that injects memory leaves its receipt with the reply and in the ledger; which nodes
// earlier prompts showed survives a restart, so the fact shown before it counts as a repeat.
TEST(GraphMemoryDaemon, PromptReceiptsCountRepeatsAcrossARestart) {
  test::FakeProvider provider;
  for (int i = 0; i < 4; ++i) provider.push(test::FakeReply::text("Noted."));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();
  const fs::path home = d.root.path() / "home";
  const fs::path db = home / "agents" / agent / "plix_memory.db";
  ASSERT_EQ(d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"Hello there, how are you?"})").status,
            200);
  put_fact(db, agent, "The user's cat is called Miso");

  const auto receipt_of = [](const std::string& body) {
    auto reply = Json::parse(body, nullptr, false);
    return reply.is_object() && reply.contains("graph_memory_receipt") ? reply["graph_memory_receipt"] : Json();
  };
  auto second = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"what is my cat called?"})");
  ASSERT_EQ(second.status, 200) << second.body;
  const Json first_receipt = receipt_of(second.body);
  ASSERT_TRUE(first_receipt.is_object()) << second.body;
  EXPECT_EQ(first_receipt["assembler_version"], "gm_asm/v1");
  EXPECT_GT(first_receipt["tokens_with_memory_o200k"].get<std::uint64_t>(), 0u) << first_receipt;
  EXPECT_GT(first_receipt["per_section_tokens_o200k"]["KnownFacts"].get<std::uint64_t>(), 0u) << first_receipt;
  EXPECT_EQ(first_receipt["caps_hash"].get<std::string>().size(), 64u);
  ASSERT_TRUE(first_receipt["utilization"].is_object()) << first_receipt;
  const auto first_sample = first_receipt["utilization"]["cross_turn_repeat_node_ids_sample"];
  EXPECT_EQ(std::find(first_sample.begin(), first_sample.end(), Json(kFactId)), first_sample.end());  // new
  EXPECT_GE(first_receipt["utilization"]["injected_node_turn_counts"][kFactId].get<int>(), 1) << first_receipt;
  // The reply's receipt is the one the turn's stored metadata holds.
  auto session = d.get("/api/agents/" + agent + "/session");
  ASSERT_EQ(session.status, 200) << session.body;
  const Json last = Json::parse(session.body)["messages"].back();
  EXPECT_EQ(last["role"], "Assistant") << last;
  EXPECT_EQ(last["host_meta"]["graph_memory_receipt"], first_receipt) << last;

  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  const auto stored = db_rows(home / "data" / "duskwell.db",
                              "SELECT agent_id, turn_appearances FROM graph_memory_node_turn_counts WHERE node_id = '" +
                                  std::string(kFactId) + "'");
  EXPECT_EQ(stored, (std::vector<std::vector<std::string>>{{agent, "1"}}));
  EXPECT_EQ(db_rows(home / "data" / "duskwell.db", "SELECT COUNT(*) FROM graph_memory_prompt_accounting")[0][0], "2");
  d.restart("second.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto third = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"and what is my cat called?"})");
  ASSERT_EQ(third.status, 200) << third.body;
  const Json again = receipt_of(third.body);
  ASSERT_TRUE(again["utilization"].is_object()) << third.body;
  EXPECT_GE(again["utilization"]["cross_turn_repeat_nodes"].get<int>(), 1) << again;
  const auto sample = again["utilization"]["cross_turn_repeat_node_ids_sample"];
  EXPECT_NE(std::find(sample.begin(), sample.end(), Json(kFactId)), sample.end()) << again;
  EXPECT_GT(again["utilization"]["estimated_avoided_restatement_tokens_o200k"].get<std::uint64_t>(), 0u);
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

}  // namespace
}  // namespace kestovan::e2e
