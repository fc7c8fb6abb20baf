// The audit trail as the daemon keeps it: sensitive actions stored in `audit_entries`, chained
// by SHA-256, and verified again when the daemon starts on the same home.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

struct StoredAuditRow {
  std::int64_t seq = 0;
  std::string timestamp, agent_id, action, detail, outcome, prev_hash, hash;
};

std::vector<StoredAuditRow> stored_audit_rows(const std::filesystem::path& db) {
  std::vector<StoredAuditRow> rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    ADD_FAILURE() << "cannot open " << db;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(handle,
                         "SELECT seq, timestamp, agent_id, action, detail, outcome, prev_hash, hash FROM audit_entries "
                         "ORDER BY seq",
                         -1, &st, nullptr) == SQLITE_OK) {
    auto text = [&](int col) {
      const unsigned char* t = sqlite3_column_text(st, col);
      return std::string(t ? reinterpret_cast<const char*>(t) : "");
    };
    while (sqlite3_step(st) == SQLITE_ROW)
      rows.push_back({sqlite3_column_int64(st, 0), text(1), text(2), text(3), text(4), text(5), text(6), text(7)});
  } else {
    ADD_FAILURE() << sqlite3_errmsg(handle);
  }
  sqlite3_finalize(st);
  sqlite3_close(handle);
  return rows;
}

std::string sha256_hex_of(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// Walks the stored chain as an outside checker would: consecutive seq from 0, each prev_hash
// the hash before it, each hash the digest of the row's seven fields.
void expect_chain_holds(const std::vector<StoredAuditRow>& rows) {
  std::string prev(64, '0');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(r.seq, static_cast<std::int64_t>(i));
    EXPECT_EQ(r.prev_hash, prev) << "seq " << r.seq;
    EXPECT_EQ(r.hash, sha256_hex_of(std::to_string(r.seq) + r.timestamp + r.agent_id + r.action + r.detail + r.outcome +
                                    r.prev_hash))
        << "seq " << r.seq;
    EXPECT_TRUE(r.timestamp.ends_with("+00:00")) << r.timestamp;
    prev = r.hash;
  }
}

bool has_row(const std::vector<StoredAuditRow>& rows, const std::string& agent, const std::string& action,
             const std::string& detail, const std::string& outcome) {
  for (const auto& r : rows)
    if (r.agent_id == agent && r.action == action && r.detail == detail && r.outcome == outcome) return true;
  return false;
}

TEST(DaemonAuditTrail, SpawnKillAndAFailedLoginAreStoredAndVerifyAfterARestart) {
  ApiDaemon d({}, "[auth]\nenabled = true\nusername = \"admin\"\npassword_hash = \"not-a-real-hash\"\n");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto made = d.send("POST", "/api/agents", nlohmann::json{{"manifest_toml", "name = \"audited\"\n"}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = nlohmann::json::parse(made.body)["agent_id"];
  ASSERT_EQ(d.send("DELETE", "/api/agents/" + id, "").status, 200u);
  auto login = d.send("POST", "/api/auth/login", R"({"username":"mallory","password":"guess"})");
  EXPECT_EQ(login.status, 401u) << login.body;

  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  const auto db = d.root.path() / "home" / "data" / "duskwell.db";
  const auto rows = stored_audit_rows(db);
  EXPECT_TRUE(has_row(rows, id, "AgentSpawn", "name=audited, parent=None", "ok")) << d.daemon->log();
  EXPECT_TRUE(has_row(rows, id, "AgentKill", "name=audited", "ok"));
  EXPECT_TRUE(has_row(rows, "system", "AuthAttempt", "dashboard login failed", "username: mallory"));
  expect_chain_holds(rows);

  d.restart("second.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_EQ(d.daemon->count("Audit trail loaded: " + std::to_string(rows.size()) + " entries, chain integrity OK"), 1u)
      << d.daemon->log();
  // The second life chains onto the first.
  EXPECT_EQ(d.send("POST", "/api/auth/login", R"({"username":"eve","password":"x"})").status, 401u);
  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  const auto after = stored_audit_rows(db);
  EXPECT_GT(after.size(), rows.size());
  EXPECT_TRUE(has_row(after, "system", "AuthAttempt", "dashboard login failed", "username: eve"));
  expect_chain_holds(after);
}

}  // namespace
}  // namespace kestovan::e2e
