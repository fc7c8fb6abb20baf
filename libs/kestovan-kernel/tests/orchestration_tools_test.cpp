// Agents calling each other through the orchestration tools, each on its own scripted
// provider, through the kernel's real message path.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "turn_fixture.hpp"

namespace kestovan::kernel::testing {
namespace {

using nlohmann::json;
using test::FakeReply;

class OrchestrationTurnTest : public TurnTest {
 protected:
  types::AgentId agent(const std::string& name, test::FakeProvider& p, std::vector<std::string> tools) {
    return spawn(name, [&](types::AgentManifest& m) {
      // A keyless local provider: a stored key never goes to a host the operator did not name.
      m.model.provider = "vllm";
      m.model.model = "fake-model";
      m.model.api_key_env = std::nullopt;
      m.model.base_url = p.openai_base_url();
      m.model.system_prompt = "You are " + name + ".";
      m.capabilities.tools = std::move(tools);
    });
  }
  static std::string system_of(const test::FakeProvider& p, std::size_t call) {
    return p.body(call)["messages"][0]["content"].get<std::string>();
  }
  // The text of every tool result the model was shown in that call.
  static std::string tool_results(const test::FakeProvider& p, std::size_t call) {
    std::string out;
    const json body = p.body(call);
    for (const auto& m : body["messages"])
      if (m["role"] == "tool") out += m["content"].dump() + "\n";
    return out;
  }

  test::FakeProvider pa, pb, pc, pd;
};

// Messages to agents that must call tools read as tasks (more than twelve words): a turn on
// small talk is offered no tools.
TEST_F(OrchestrationTurnTest, ACallChainCarriesItsContextAndRefusesAWaitingAgent) {
  ASSERT_TRUE(boot_fake());
  const std::vector<std::string> tools = {"agent_send", "orchestration_shared_merge", "agent_list", "agent_spawn"};
  const auto d = agent("delta", pd, tools);
  agent("alpha", pa, tools);
  agent("beta", pb, tools);

  pd.push(FakeReply::tool_call(
      "agent_send",
      {{"agent_id", "alpha"},
       {"message", "go — please do this task now with your tools and report back the full result to me"}}));
  pd.push(FakeReply::text("delta done"));
  pa.push(FakeReply::tool_call("orchestration_shared_merge", {{"patch", {{"color", "blue"}}}}));
  pa.push(FakeReply::tool_call(
      "agent_send",
      {{"agent_id", "beta"},
       {"message", "inner — please do this task now with your tools and report back the full result to me"}},
      "call_2"));
  pa.push(FakeReply::text("alpha done"));
  pb.push(FakeReply::tool_call("agent_send", {{"agent_id", "delta"}, {"message", "back"}}));
  pb.push(FakeReply::text("beta done"));

  auto r = send(d, "start — please do this task now with your tools and report back the full result to me");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->response, "delta done");

  const std::string alpha_prompt = system_of(pa, 0);
  const std::string beta_prompt = system_of(pb, 0);
  EXPECT_NE(alpha_prompt.find("- Call depth: 1/"), std::string::npos) << alpha_prompt;
  EXPECT_EQ(alpha_prompt.find("- Shared variables:"), std::string::npos);
  EXPECT_NE(beta_prompt.find("## Orchestration Context"), std::string::npos) << beta_prompt;
  EXPECT_NE(beta_prompt.find("- Call depth: 2/"), std::string::npos) << beta_prompt;
  EXPECT_NE(beta_prompt.find("- Your role: Ad-hoc delegation"), std::string::npos);
  EXPECT_NE(beta_prompt.find("- Shared variables: 1 entries"), std::string::npos) << beta_prompt;
  const auto trace_at = alpha_prompt.find("(trace_id=");
  ASSERT_NE(trace_at, std::string::npos);
  EXPECT_NE(beta_prompt.find(alpha_prompt.substr(trace_at, 47)), std::string::npos);  // the same trace

  // Delta waits on this chain: beta's call to it is refused at once, not after the tool limit.
  EXPECT_NE(tool_results(pb, 1).find("is waiting further up this chain"), std::string::npos) << tool_results(pb, 1);
  EXPECT_NE(tool_results(pa, 2).find("beta done"), std::string::npos);
  EXPECT_NE(tool_results(pa, 1).find("Merged 1 key(s) into orchestration shared_vars (1 total)."), std::string::npos);
  EXPECT_NE(tool_results(pd, 1).find("alpha done"), std::string::npos);
}

TEST_F(OrchestrationTurnTest, MapReduceCoordinateAndAnEscalatingSpawn) {
  ASSERT_TRUE(boot_fake());
  const auto d = agent("delta", pd, {"agent_map_reduce", "agent_coordinate", "agent_spawn"});
  agent("beta", pb, {});
  agent("gamma", pc, {});

  pd.push(FakeReply::tool_call("agent_map_reduce", {{"items", {"x", "y", "z", "w"}},
                                                    {"map_prompt_template", "map {{item}}"},
                                                    {"map_agent", "beta"},
                                                    {"reduce_prompt_template", "reduce {{results}}"},
                                                    {"reduce_agent", "gamma"}}));
  for (int i = 0; i < 4; ++i) pb.push(FakeReply::text("mapped"));
  pc.push(FakeReply::text("reduced"));
  pd.push(FakeReply::tool_call(
      "agent_coordinate",
      {{"tasks",
        {{{"id", "first"}, {"agent", "beta"}, {"prompt", "one"}},
         {{"id", "second"}, {"agent", "gamma"}, {"prompt", "two after {{first}}"}, {"depends_on", {"first"}}}}}},
      "call_2"));
  pb.push(FakeReply::text("first out"));
  pc.push(FakeReply::text("second out"));
  pd.push(FakeReply::tool_call(
      "agent_spawn", {{"manifest_toml", "name = \"child\"\n[capabilities]\ntools = [\"shell_exec\"]\n"}}, "call_3"));
  pd.push(FakeReply::text("all done"));

  auto r = send(d, "work — please do this task now with your tools and report back the full result to me");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->response, "all done");

  ASSERT_EQ(pb.model_calls().size(), 5u);
  // Outside an orchestration the workers get no context of their own.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(system_of(pb, i).find("## Orchestration Context"), std::string::npos);
  const std::string reduce = pc.body(0)["messages"].back()["content"].get<std::string>();
  EXPECT_EQ(reduce, "reduce mapped\n\n---\n\nmapped\n\n---\n\nmapped\n\n---\n\nmapped");
  const std::string mr_line = tool_results(pd, 1);
  json mr = json::parse(json::parse(mr_line.substr(0, mr_line.find('\n'))).get<std::string>());
  EXPECT_EQ(mr["reduce_result"], "reduced");
  EXPECT_EQ(mr["map_results"].size(), 4u);

  EXPECT_EQ(pc.body(1)["messages"].back()["content"], "two after first out");
  EXPECT_NE(system_of(pc, 1).find("Coordinated task "), std::string::npos);
  EXPECT_NE(tool_results(pd, 3).find("Privilege escalation denied: child requests ToolInvoke(\\\"shell_exec\\\")"),
            std::string::npos)
      << tool_results(pd, 3);
}

TEST_F(OrchestrationTurnTest, APythonChildNeedsAShellParentAndAScriptInItsWorkspace) {
  ASSERT_TRUE(boot_fake());
  test::TempDir ws;
  const auto plain = spawn("plain");
  const auto sheller = spawn("sheller", [&](types::AgentManifest& m) {
    m.capabilities.shell = {"*"};
    m.workspace = ws.path().string();
  });
  auto handle = kernel->kernel_handle();
  auto spawn_child = [&](const types::AgentId& parent, const std::string& script) {
    const std::string toml = "name = \"py-child\"\nmodule = \"python:" + script + "\"\n";
    return boost::asio::co_spawn(rt.executor(), handle->spawn_agent(toml, parent.to_string()), boost::asio::use_future)
        .get();
  };
  const std::string inside = (ws.path() / "agent.py").string();
  EXPECT_EQ(spawn_child(plain, inside).error(),
            "Spawn failed: a Python agent needs a parent agent allowed to run commands");
  EXPECT_TRUE(spawn_child(sheller, "/etc/agent.py").error().starts_with("Spawn failed: the Python script"));
  auto made = spawn_child(sheller, inside);
  EXPECT_TRUE(made) << made.error();
}

}  // namespace
}  // namespace kestovan::kernel::testing
