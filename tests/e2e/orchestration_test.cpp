// Two agents of the real daemon: one asks the other over agent_send and runs a workspace
// script with script_run, all within one message of the API.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

using Json = nlohmann::json;

TEST(OrchestrationDaemon, AMessageRunsAnotherAgentAndAWorkspaceScript) {
  test::FakeProvider provider;
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::filesystem::path ws = d.root.path() / "caller-ws";
  std::filesystem::create_directories(ws);
  std::ofstream(ws / "sum.py") << "import sys\nprint('sum', sum(int(a) for a in sys.argv[1:]))\n";

  const std::string caller_toml = "name = \"caller\"\nworkspace = \"" + ws.string() +
                                  "\"\n[capabilities]\ntools = [\"agent_send\", \"script_run\"]\n";
  auto made = d.send("POST", "/api/agents", Json{{"manifest_toml", caller_toml}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body << d.daemon->log();
  const std::string caller = Json::parse(made.body)["agent_id"];
  made = d.send("POST", "/api/agents", Json{{"manifest_toml", "name = \"helper\"\n"}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;

  // The caller's model asks the helper, then runs the script; the helper answers in between.
  provider.push(test::FakeReply::tool_call("agent_send", {{"agent_id", "helper"}, {"message", "what is 2+3?"}}));
  provider.push(test::FakeReply::text("helper says five"));
  provider.push(test::FakeReply::tool_call("script_run", {{"script", "sum.py"}, {"args", {"2", "3"}}}, "call_2"));
  provider.push(test::FakeReply::text("Both agree: 5"));

  auto reply = d.send(
      "POST", "/api/agents/" + caller + "/message",
      R"({"message":"add 2 and 3: ask the helper agent first, then run the sum script and report both results"})");
  ASSERT_EQ(reply.status, 200u) << reply.body << d.daemon->log();
  EXPECT_EQ(Json::parse(reply.body)["response"], "Both agree: 5") << reply.body;

  ASSERT_EQ(provider.model_calls().size(), 4u);
  const Json helper_call = provider.body(1);
  EXPECT_NE(helper_call["messages"][0]["content"].get<std::string>().find("## Orchestration Context"),
            std::string::npos);
  const std::string last = provider.body(3)["messages"].dump();
  EXPECT_NE(last.find("helper says five"), std::string::npos) << last;
  EXPECT_NE(last.find("sum 5\\\\n"), std::string::npos) << last;

  auto session = d.get("/api/agents/" + caller + "/session");
  ASSERT_EQ(session.status, 200u) << session.body;
  EXPECT_NE(session.body.find("helper says five"), std::string::npos) << session.body;
  EXPECT_NE(session.body.find("sum 5"), std::string::npos) << session.body;
}

}  // namespace
}  // namespace kestovan::e2e
