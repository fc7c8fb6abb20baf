// Agents calling each other through the orchestration tools, each on its own scripted
// provider, through the kernel's real message path.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kestovan/kernel/mission_interfaces.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "plix/memory/store.hpp"
#include "support/async.hpp"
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

// Every agent that can take the task is busy (only the delegator itself has the tool, and its
// turn is running): the delegation spawns a worker from the pool, which answers. The delegator's
// graph memory keeps the delegation as an episode naming the worker.
TEST_F(OrchestrationTurnTest, ADelegationByCapabilitiesSpawnsAPoolWorker) {
  ASSERT_TRUE(boot_fake([&](types::KernelConfig& c) {
    c.agent_pools.push_back({.name = "readers", .manifest_path = "pool/reader.toml", .max_instances = 2});
  }));
  const std::filesystem::path pool_dir = kernel->config().home_dir / "pool";
  std::filesystem::create_directories(pool_dir);
  std::ofstream(pool_dir / "reader.toml") << "name = \"reader\"\n"
                                          << "[model]\nprovider = \"vllm\"\nmodel = \"fake-model\"\n"
                                          << "base_url = \"" << pc.openai_base_url() << "\"\n"
                                          << "system_prompt = \"You are a pool reader.\"\n"
                                          << "[capabilities]\ntools = [\"file_read\"]\n";
  const auto d = agent("delta", pd, {"agent_delegate", "file_read"});
  agent("beta", pb, {"agent_send"});  // lacks the tool: never a candidate

  pd.push(FakeReply::tool_call("agent_delegate", {{"task", "read the notes"},
                                                  {"required_capabilities", {"file_read"}},
                                                  {"auto_spawn_pool", "readers"},
                                                  {"auto_spawn_threshold", 1}}));
  pd.push(FakeReply::text("delegated"));
  pc.push(FakeReply::text("notes read by the pool"));

  auto r = send(d, "work — please do this task now with your tools and report back the full result to me");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->response, "delegated");
  EXPECT_NE(tool_results(pd, 1).find("notes read by the pool"), std::string::npos) << tool_results(pd, 1);
  EXPECT_EQ(pb.model_calls().size(), 0u);
  ASSERT_EQ(pc.model_calls().size(), 1u);
  EXPECT_NE(system_of(pc, 0).find("You are a pool reader."), std::string::npos);

  std::optional<types::AgentId> worker;
  for (const auto& e : kernel->registry().list())
    if (e.name.starts_with("reader")) worker = e.id;
  ASSERT_TRUE(worker);

  auto store =
      plix::memory::SqliteGraphStore::open(agent_graph_db_path(kernel->config().home_dir, d.to_string()).string());
  ASSERT_TRUE(store) << store.error();
  auto episodes = (*store)->find_by_type("episode");
  ASSERT_TRUE(episodes);
  std::vector<const plix::memory::EpisodicNode*> delegations;
  for (const auto& n : *episodes)
    if (const auto* ep = n.node_type.get_if<plix::memory::EpisodicNode>(); ep && ep->delegation_to)
      delegations.push_back(ep);
  ASSERT_EQ(delegations.size(), 1u);
  EXPECT_EQ(*delegations[0]->delegation_to, worker->to_string());
  EXPECT_EQ(delegations[0]->tool_calls, std::vector<std::string>{"agent_delegate"});
  ASSERT_TRUE(delegations[0]->trace_event);
  EXPECT_TRUE(delegations[0]->trace_event->contains("trace_id")) << delegations[0]->trace_event->dump();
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
    return kestovan::test::run_on(rt.executor(), handle->spawn_agent(toml, parent.to_string()));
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
