// The live chat transports through clients that are not the server's code: the npm `ws`
// package on the agent WebSocket and the official OpenAI client library on the
// OpenAI-compatible routes, both run by Node against the real executable.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kClients = fs::path(KESTOVAN_E2E_DIR);

// Runs one client script with its arguments; its report (the last line it printed).
Json run_client(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = "node " + (kClients / "clients" / script).string();
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  auto last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  auto line = out.substr(last == std::string::npos ? 0 : last + 1);
  auto report = Json::parse(line, nullptr, false);
  EXPECT_TRUE(report.is_object()) << out;
  return report.is_object() ? report : Json::object();
}

bool clients_installed() {
  return fs::exists(kClients / "node_modules" / "ws") && fs::exists(kClients / "node_modules" / "openai");
}

class ChatClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!clients_installed())
      GTEST_SKIP() << "the e2e clients are not installed (scripts/bootstrap runs npm ci in tests/e2e)";
    ASSERT_NE(d.port, 0) << d.daemon->log();
    auto status = Json::parse(d.get("/api/status").body, nullptr, false);
    ASSERT_TRUE(status.is_object() && !status["agents"].empty()) << status;
    agent_id = status["agents"][0]["id"];
    agent_name = status["agents"][0]["name"];
  }
  ApiDaemon d;
  std::string agent_id, agent_name;
};

TEST_F(ChatClients, WebSocketChatWithTheWsPackage) {
  auto r = run_client("ws_chat.mjs", {std::to_string(d.port), kKey, agent_id});
  EXPECT_EQ(r["wrong_key"], 401);
  EXPECT_EQ(r["no_key"], 401);
  EXPECT_EQ(r["bad_id"], 400);
  EXPECT_EQ(r["unknown_agent"], 404);
  EXPECT_EQ(r["sixth"], 429);
  EXPECT_EQ(r["query_first"], "connected");
  ASSERT_EQ(r["first_frames"].size(), 2u) << r;
  EXPECT_EQ(r["first_frames"][0], (Json{{"agent_id", agent_id}, {"type", "connected"}}));
  EXPECT_EQ(r["first_frames"][1]["type"], "agents_updated");
  EXPECT_EQ(r["first_frames"][1]["agents"][0]["name"], agent_name);
  EXPECT_EQ(r["pong"], (Json{{"type", "pong"}}));
  EXPECT_EQ(r["queue"], (Json{{"command", "queue"}, {"message", "Agent is idle."}, {"type", "command_result"}}));
  EXPECT_EQ(r["unknown_command"], (Json{{"content", "Unknown command: nope"}, {"type", "error"}}));
  // A message opens and closes a turn; its end is the reply, or the worded failure.
  ASSERT_GE(r["turn"].size(), 3u) << r;
  EXPECT_EQ(r["turn"][0], (Json{{"state", "start"}, {"type", "typing"}}));
  EXPECT_EQ(r["turn"][r["turn"].size() - 2], (Json{{"state", "stop"}, {"type", "typing"}}));
  EXPECT_EQ(d.daemon->log().find(kKey), std::string::npos);
}

TEST_F(ChatClients, OpenAiCompatibleRoutesWithTheOfficialClient) {
  auto r = run_client("openai_client.mjs", {std::to_string(d.port), kKey, agent_name, agent_id});
  EXPECT_EQ(r["models"]["ok"], Json::array({"duskwell:" + agent_name})) << r;
  EXPECT_EQ(r["unknown_model"]["error"], "NotFoundError") << r;
  EXPECT_EQ(r["unknown_model"]["status"], 404);
  // Every model form reaches the agent: an answer, or the kernel's refusal as a server error
  // (never a not-found).
  for (const char* form : {"plain_prefixed", "plain_name", "plain_id"}) {
    const auto& o = r[form];
    if (o.contains("ok"))
      EXPECT_EQ(o["ok"]["model"], agent_name) << form;
    else
      EXPECT_EQ(o["status"], 500) << form << " " << o;
  }
  const auto& s = r["streamed"];
  if (s.contains("ok"))
    EXPECT_EQ(s["ok"]["finish"], "stop") << s;
  else
    EXPECT_EQ(s["status"], 500) << s;
}

TEST(ChatClientsWithAModel, TheOfficialClientGetsTheAgentsAnswerByEachModelForm) {
  if (!clients_installed()) GTEST_SKIP() << "the e2e clients are not installed";
  test::FakeProvider provider;
  // Three plain answers, then one streamed.
  for (int i = 0; i < 4; ++i) provider.push(test::FakeReply::text("<think>plan</think>Hello from the fake model"));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto status = Json::parse(d.get("/api/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object() && !status["agents"].empty()) << status;
  const std::string id = status["agents"][0]["id"], name = status["agents"][0]["name"];
  auto r = run_client("openai_client.mjs", {std::to_string(d.port), kKey, name, id});
  for (const char* form : {"plain_prefixed", "plain_name", "plain_id"}) {
    ASSERT_TRUE(r[form].contains("ok")) << form << " " << r[form] << d.daemon->log();
    EXPECT_EQ(r[form]["ok"]["content"], "Hello from the fake model") << form;
    EXPECT_EQ(r[form]["ok"]["model"], name) << form;
    EXPECT_GT(r[form]["ok"]["usage"]["total_tokens"], 0) << form;
  }
  ASSERT_TRUE(r["streamed"].contains("ok")) << r["streamed"] << d.daemon->log();
  EXPECT_EQ(r["streamed"]["ok"]["text"], "Hello from the fake model");
  EXPECT_EQ(r["streamed"]["ok"]["finish"], "stop");
  EXPECT_EQ(r["unknown_model"]["error"], "NotFoundError");
}

TEST(ChatClientsWithAModel, AWebSocketMessageStreamsTheAgentsTurn) {
  if (!clients_installed()) GTEST_SKIP() << "the e2e clients are not installed";
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("Hello over the socket"));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto status = Json::parse(d.get("/api/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object() && !status["agents"].empty()) << status;
  const std::string id = status["agents"][0]["id"];
  auto r = run_client("ws_chat.mjs", {std::to_string(d.port), kKey, id});
  const Json& turn = r["turn"];
  ASSERT_GE(turn.size(), 3u) << r << d.daemon->log();
  EXPECT_EQ(turn[0], (Json{{"state", "start"}, {"type", "typing"}}));
  const Json& last = turn[turn.size() - 1];
  ASSERT_EQ(last["type"], "response") << turn;
  EXPECT_EQ(last["content"], "Hello over the socket") << last;
  EXPECT_GT(last["input_tokens"], 0) << last;
}

}  // namespace
}  // namespace kestovan::e2e
