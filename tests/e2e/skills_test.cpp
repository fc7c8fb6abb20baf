// A user skill through the real daemon: a skill folder in the data home's skills folder is
// loaded at boot, its tool is offered to the model, and the model's call runs the skill's
// script, whose answer reaches the model and the reply.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

using Json = nlohmann::json;
using test::FakeReply;

void write_weather_skill(const std::filesystem::path& home) {
  const auto dir = home / "skills" / "weather";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "skill.toml") << R"([skill]
name = "weather"
description = "Looks up the weather"
[runtime]
type = "python"
entry = "main.py"
[[tools.provided]]
name = "weather_lookup"
description = "The weather of a city"
input_schema = { type = "object", properties = { city = { type = "string" } }, required = ["city"] }
)";
  std::ofstream(dir / "main.py") << "import json, sys\n"
                                    "call = json.load(sys.stdin)\n"
                                    "print(json.dumps({'city': call['input']['city'], 'sky': 'clear', "
                                    "'tool': call['tool']}))\n";
}

TEST(SkillsDaemon, TheModelCallsAUserSkillToolAndGetsItsAnswer) {
  test::FakeProvider provider;
  provider.push(FakeReply::tool_call("weather_lookup", {{"city", "Oslo"}}, "call_w"));
  provider.push(FakeReply::text("It is clear in Oslo"));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  // The skill goes into the data home; the next start loads it.
  d.daemon->signal(SIGTERM);
  ASSERT_TRUE(d.daemon->wait_exit());
  write_weather_skill(d.root.path() / "home");
  d.restart("daemon2.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_TRUE(d.daemon->wait_for_log("Loaded skill: weather")) << d.daemon->log();
  const std::string agent = d.assistant_id();
  ASSERT_FALSE(agent.empty());

  auto reply = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"What is the weather in Oslo?"})");
  ASSERT_EQ(reply.status, 200) << reply.body << d.daemon->log();
  EXPECT_NE(reply.body.find("It is clear in Oslo"), std::string::npos) << reply.body;

  // The tool was offered, and the script's answer is what the model was sent back.
  const auto calls = provider.model_calls();
  ASSERT_GE(calls.size(), 2u) << d.daemon->log();
  EXPECT_NE(provider.body(0).dump().find("\"weather_lookup\""), std::string::npos);
  std::string result;
  const Json last = provider.body(calls.size() - 1);
  for (const auto& m : last["messages"])
    if (m.value("role", "") == "tool") result = m["content"].get<std::string>();
  EXPECT_NE(result.find(R"({"city":"Oslo","sky":"clear","tool":"weather_lookup"})"), std::string::npos)
      << result << "\n"
      << d.daemon->log();
}

}  // namespace
}  // namespace kestovan::e2e
