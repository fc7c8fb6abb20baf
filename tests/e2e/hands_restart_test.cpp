// A saved built-in hand comes back with its agent after every restart of the daemon, its
// credential setting kept in the vault and out of the state file, the prompt and the log.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

constexpr std::string_view kHandSecret = "alpaca-e2e-secret-5150";

std::string hand_state_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The trader hand's agent as /api/agents lists it, or null.
nlohmann::json trader_hand_agent(ApiDaemon& d) {
  auto listed = d.get("/api/agents");
  EXPECT_EQ(listed.status, 200u) << listed.body;
  auto all = nlohmann::json::parse(listed.body, nullptr, false);
  if (all.is_array())
    for (auto& agent : all)
      if (agent["name"] == "trader-hand") return agent;
  return nullptr;
}

void stop_hand_daemon(ApiDaemon& d) {
  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

TEST(DaemonHands, ASavedBuiltInHandIsBackAfterEachRestartWithItsCredentialInTheVault) {
  ApiDaemon d(std::map<std::string, std::string>{{"DUSKWELL_VAULT_KEY", "e2e-vault-master-key"}});
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_EQ(d.daemon->count("Loaded 11 bundled hand(s)"), 1u) << d.daemon->log();
  EXPECT_TRUE(trader_hand_agent(d).is_null());
  stop_hand_daemon(d);

  // The state a previous run saved, with the credential still in it.
  const auto state = d.root.path() / "home" / "hand_state.json";
  std::ofstream(state) << nlohmann::json::array({{{"agent_id", nullptr},
                                                  {"config",
                                                   {{"alpaca_api_key", std::string(kHandSecret)},
                                                    {"watchlist", "SPY,QQQ"}}},
                                                  {"hand_id", "trader"}}})
                              .dump(2);

  std::string agent_id;
  for (const std::string& log : std::vector<std::string>{"second.log", "third.log"}) {
    SCOPED_TRACE(log);
    d.restart(log);
    ASSERT_NE(d.port, 0) << d.daemon->log();
    // Background start restores the hands; it may finish after the API is up.
    ASSERT_TRUE(d.daemon->wait_for_log("Hand restored hand=trader")) << d.daemon->log();
    EXPECT_EQ(d.daemon->count("Restoring 1 persisted hand(s)"), 1u) << d.daemon->log();
    const nlohmann::json agent = trader_hand_agent(d);
    ASSERT_TRUE(agent.is_object()) << d.daemon->log();
    if (agent_id.empty()) agent_id = agent["id"];
    EXPECT_EQ(agent["id"], agent_id);
    const std::string prompt = agent["system_prompt"];
    EXPECT_NE(prompt.find("- Watchlist: SPY,QQQ"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("- Alpaca API key: set"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find(kHandSecret), std::string::npos);

    // Saved again by the activation: the hand without the credential, owner-only.
    const std::string saved = hand_state_text(state);
    EXPECT_NE(saved.find("\"hand_id\": \"trader\""), std::string::npos) << saved;
    EXPECT_NE(saved.find(agent_id), std::string::npos) << saved;
    EXPECT_EQ(saved.find(kHandSecret), std::string::npos) << saved;
    struct stat st{};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    stop_hand_daemon(d);
    EXPECT_EQ(d.daemon->log().find(kHandSecret), std::string::npos);
  }
}

// The text of the last tool result the model was sent, or "".
std::string last_tool_result(const test::FakeProvider& provider) {
  std::string result;
  const auto calls = provider.model_calls();
  if (calls.empty()) return result;
  const nlohmann::json last = provider.body(calls.size() - 1);
  if (!last.is_object() || !last["messages"].is_array()) return result;
  for (const auto& m : last["messages"])
    if (m.value("role", "") == "tool" && m["content"].is_string()) result = m["content"].get<std::string>();
  return result;
}

std::string process_environ(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DaemonHands, AHandSecretFromTheVaultReachesOnlyThatHandsShellChildren) {
  test::FakeProvider provider;
  ApiDaemon d({{"DUSKWELL_VAULT_KEY", "e2e-vault-master-key"}, {"E2E_FAKE_KEY", "fake-key"}},
              fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  // Another agent granted shell_exec, on the fake provider.
  const std::string toml = "name = \"other\"\n[model]\nprovider = \"openai\"\nmodel = \"gpt-4o-mini\"\n"
                           "api_key_env = \"E2E_FAKE_KEY\"\nbase_url = \"" +
                           provider.openai_base_url() + "\"\n[capabilities]\ntools = [\"shell_exec\"]\n";
  auto made = d.send("POST", "/api/agents", nlohmann::json{{"manifest_toml", toml}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body << d.daemon->log();
  const std::string other_agent = nlohmann::json::parse(made.body)["agent_id"];
  stop_hand_daemon(d);
  std::ofstream(d.root.path() / "home" / "hand_state.json")
      << nlohmann::json::array({{{"agent_id", nullptr},
                                 // The hand's model settings point it at the fake provider.
                                 {"config",
                                  {{"alpaca_api_key", std::string(kHandSecret)},
                                   {"api_key_env", "E2E_FAKE_KEY"},
                                   {"base_url", provider.openai_base_url()}}},
                                 {"hand_id", "trader"}}})
             .dump(2);

  // The hand's first autonomous tick runs a shell child that prints the variable reversed, so
  // the secret itself is never a tool result.
  provider.push(test::FakeReply::tool_call("shell_exec", {{"command", "printenv ALPACA_API_KEY | rev"}}, "call_h"));
  provider.push(test::FakeReply::text("checked"));
  d.restart("second.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_TRUE(d.daemon->wait_for_log("Agent loop completed agent=trader-hand")) << d.daemon->log();
  std::string reversed(kHandSecret);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_NE(last_tool_result(provider).find(reversed), std::string::npos) << last_tool_result(provider);
  // The value went to the child alone, never into the daemon's own environment.
  EXPECT_EQ(process_environ(d.daemon->pid()).find(kHandSecret), std::string::npos);

  // Another agent's shell child does not see it.
  provider.push(test::FakeReply::tool_call(
      "shell_exec", {{"command", "printenv ALPACA_API_KEY | rev; echo seen=${ALPACA_API_KEY:+yes}."}}, "call_a"));
  provider.push(test::FakeReply::text("nothing there"));
  auto reply = d.send("POST", "/api/agents/" + other_agent + "/message", R"({"message":"Run a shell command that checks whether ALPACA_API_KEY is set in the environment."})");
  ASSERT_EQ(reply.status, 200) << reply.body << d.daemon->log();
  const std::string other = last_tool_result(provider);
  EXPECT_NE(other.find("seen=."), std::string::npos) << other;
  EXPECT_EQ(other.find(reversed), std::string::npos) << other;

  stop_hand_daemon(d);
  EXPECT_EQ(d.daemon->log().find(kHandSecret), std::string::npos);
}

}  // namespace
}  // namespace kestovan::e2e
