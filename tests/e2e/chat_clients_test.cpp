// The live chat transports through clients that are not the server's code: the npm `ws`
// package on the agent WebSocket and the official OpenAI client library on the
// OpenAI-compatible routes, both run by Node against the real executable.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api_daemon.hpp"
#include "support/fake_infer_service.hpp"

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

TEST(ChatClientsWithAModel, TheOfficialClientStreamsAnAgentOnTheInferenceService) {
  if (!clients_installed()) GTEST_SKIP() << "the e2e clients are not installed";
  test::HttpTestServer service;
  service.enqueue("POST", "/tessik/v1/infer/stream",
                  test::infer_service::stream_answer(test::infer_service::event_stream(
                      {test::infer_service::delta("Hello "), test::infer_service::delta("from the service"),
                       test::infer_service::answer("Hello from the service", Json::array(), 2, 3)})));
  ApiDaemon d(infer_service_env(service.base_url()), infer_service_model_config());
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto status = Json::parse(d.get("/api/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object() && !status["agents"].empty()) << status;
  const std::string id = status["agents"][0]["id"], name = status["agents"][0]["name"];
  auto r = run_client("openai_client.mjs", {std::to_string(d.port), kKey, name, id, "stream"});
  ASSERT_TRUE(r["streamed"].contains("ok")) << r["streamed"] << d.daemon->log();
  EXPECT_EQ(r["streamed"]["ok"]["text"], "Hello from the service");
  EXPECT_EQ(r["streamed"]["ok"]["finish"], "stop");
  EXPECT_EQ(service.requests_to("/tessik/v1/infer/stream").size(), 1u);
}

TEST(ChatClientsWithAModel, AProviderBreakingOffMidStreamRaisesAnErrorInTheOfficialClient) {
  if (!clients_installed()) GTEST_SKIP() << "the e2e clients are not installed";
  test::FakeProvider provider;
  std::string text;
  for (int i = 0; i < 40; ++i) text += "partial ";
  provider.push(test::FakeReply::text(text).cut_after(300));
  for (int i = 0; i < 4; ++i) provider.push(test::FakeReply::error(400));  // any retry fails too
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto status = Json::parse(d.get("/api/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object() && !status["agents"].empty()) << status;
  const std::string id = status["agents"][0]["id"], name = status["agents"][0]["name"];
  auto r = run_client("openai_client.mjs", {std::to_string(d.port), kKey, name, id, "failing"});
  const Json& s = r["streamed"];
  ASSERT_FALSE(s.contains("ok")) << s << d.daemon->log();
  EXPECT_EQ(s["error"], "APIError") << s;
  EXPECT_NE(s["message"].get<std::string>().find("Agent processing failed"), std::string::npos) << s;
}

std::size_t count_type(const Json& frames, const std::string& type) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f["type"] == type ? 1 : 0;
  return n;
}

std::size_t count_finals(const Json& frames) {
  return count_type(frames, "response") + count_type(frames, "silent_complete") + count_type(frames, "error");
}

TEST(ChatClientsWithAModel, AWebSocketMessageStreamsTheAgentsTurn) {
  if (!clients_installed()) GTEST_SKIP() << "the e2e clients are not installed";
  test::FakeProvider provider;
  std::string long_text = "Hello over the socket";
  for (int i = 0; i < 25; ++i) long_text += " and more";
  // The think span is cut across the eight-character deltas; the socket never shows it.
  provider.push(test::FakeReply::text("<think>weighing it up</think>" + long_text));
  for (int i = 0; i < 2; ++i) {  // one tool turn at verbose "off", one at "on"
    provider.push(test::FakeReply::tool_call("file_read", Json{{"path", "notes.txt"}}));
    provider.push(test::FakeReply::text("No notes."));
  }
  auto slow = test::FakeReply::text("Slow answer");
  slow.delay = std::chrono::milliseconds(3000);
  provider.push(slow);
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto status = Json::parse(d.get("/api/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object() && !status["agents"].empty()) << status;
  const std::string id = status["agents"][0]["id"];
  auto r = run_client("ws_chat.mjs", {std::to_string(d.port), kKey, id, "live"});

  // Eight-character deltas reach the socket batched and without the think span, and one final
  // frame closes the turn.
  const Json& turn = r["turn"];
  ASSERT_GE(turn.size(), 3u) << r << d.daemon->log();
  EXPECT_EQ(turn[0], (Json{{"state", "start"}, {"type", "typing"}}));
  const Json& last = turn[turn.size() - 1];
  ASSERT_EQ(last["type"], "response") << turn;
  EXPECT_EQ(last["content"], long_text) << last;
  EXPECT_GT(last["input_tokens"], 0) << last;
  EXPECT_EQ(last["iterations"], 1) << last;  // one model call
  std::string streamed;
  for (const auto& f : turn)
    if (f["type"] == "text_delta") streamed += f["content"].get<std::string>();
  EXPECT_EQ(streamed, long_text);
  EXPECT_GE(count_type(turn, "text_delta"), 1u);
  EXPECT_LT(count_type(turn, "text_delta"), long_text.size() / 8) << turn;
  EXPECT_EQ(count_finals(turn), 1u);
  EXPECT_EQ(
      r["before_on"],
      Json::array({Json{{"command", "verbose"}, {"message", "Verbose level: **on**"}, {"type", "command_result"}}}))
      << r["before_on"];

  // Tool frames by verbose level: the tool's input only from "on".
  for (const char* level : {"tools_off", "tools_on"}) {
    const Json& frames = r[level];
    ASSERT_FALSE(frames.empty()) << level << " " << r;
    EXPECT_EQ(count_type(frames, "tool_start"), 1u) << level << " " << frames;
    EXPECT_EQ(count_type(frames, "tool_result"), 1u) << level << " " << frames;
    EXPECT_EQ(count_finals(frames), 1u) << level << " " << frames;
    EXPECT_EQ(frames.back()["content"], "No notes.") << level << " " << frames;
  }
  EXPECT_EQ(count_type(r["tools_off"], "tool_end"), 0u) << r["tools_off"];
  ASSERT_EQ(count_type(r["tools_on"], "tool_end"), 1u) << r["tools_on"];
  for (const auto& f : r["tools_on"]) {
    if (f["type"] == "tool_end") {
      EXPECT_NE(f["input"].get<std::string>().find("notes.txt"), std::string::npos) << f;
    }
  }

  // While the slow turn runs, a ping and "stop" are answered, then the turn ends once.
  EXPECT_EQ(r["slow_start"].back(), (Json{{"state", "start"}, {"type", "typing"}})) << r["slow_start"];
  ASSERT_FALSE(r["slow_phase"].empty()) << r;
  EXPECT_EQ(r["slow_phase"].back()["type"], "phase") << r["slow_phase"];
  ASSERT_FALSE(r["slow_pong"].empty()) << r;
  EXPECT_EQ(r["slow_pong"].back(), (Json{{"type", "pong"}})) << r["slow_pong"];
  const Json& stop = r["slow_stop"];
  ASSERT_FALSE(stop.empty()) << r;
  EXPECT_EQ(count_finals(stop), 1u) << stop;
  bool cancelled = false;
  for (const auto& f : stop)
    cancelled = cancelled || f == Json{{"command", "stop"}, {"message", "Run cancelled."}, {"type", "command_result"}};
  EXPECT_TRUE(cancelled) << stop;
}

}  // namespace
}  // namespace kestovan::e2e
