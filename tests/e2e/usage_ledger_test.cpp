// The usage ledger through the real daemon: a turn's spend and a refused turn reach the
// status route and the chat "budget" command from the ledger, and survive a restart.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

using Json = nlohmann::json;

// The chat command's reply frame from the `ws` package; none when the clients are not installed.
std::optional<Json> chat_command_reply(std::uint16_t port, const std::string& agent, const std::string& command) {
  const std::filesystem::path dir = KESTOVAN_E2E_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "ws")) return std::nullopt;
  const std::string cmd = "node " + (dir / "clients" / "ws_command.mjs").string() + " " + std::to_string(port) + " '" +
                          kKey + "' '" + agent + "' '" + command + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  return Json::parse(out, nullptr, false);
}

TEST(UsageLedgerDaemon, SpendAndARefusedTurnComeFromTheLedgerAndSurviveARestart) {
  test::FakeProvider provider;
  for (int i = 0; i < 3; ++i) provider.push(test::FakeReply::text("Hello from the fake model"));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider) + "\n[budget]\nmax_daily_usd = 0.0000001\n");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();
  ASSERT_FALSE(agent.empty());

  auto first = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"hi"})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto refused = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"again"})");
  EXPECT_NE(refused.status, 200) << refused.body;

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto status = Json::parse(d.get("/api/status").body, nullptr, false);
    ASSERT_TRUE(status.is_object());
    const Json& eco = status["eco_compression"];
    // The fallback has only window, modes and agents; the ledger's report has its totals.
    EXPECT_TRUE(eco.contains("estimated_total_cost_saved_usd")) << eco;
    EXPECT_EQ(eco["window"], "7d");
    EXPECT_EQ(eco["agents"].size(), 1u) << eco;
    const Json& quota = status["quota_enforcement"];
    EXPECT_EQ(quota["block_count"], 1) << quota;
    EXPECT_EQ(quota["by_reason"].size(), 1u) << quota;
    // The first turn's prompt carried graph memory (the seeded pattern candidates) and left its
    // receipt; the refused turn never reached a prompt.
    EXPECT_EQ(status["graph_memory_prompt_accounting"]["turns"], 1);
    if (auto reply = chat_command_reply(d.port, agent, "budget")) {
      const std::string text = (*reply)["message"].is_string() ? (*reply)["message"].get<std::string>() : "";
      // The configured daily budget reaches the command (the defaults would say "unlimited").
      EXPECT_NE(text.find("Daily: $0.0000 / $0.00  |"), std::string::npos) << *reply;
    }
  };
  check("first run");
  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0);
  d.restart("daemon2.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  check("after the restart");
}

}  // namespace
}  // namespace kestovan::e2e
