#include "kestovan/kernel/hands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kernel_fixture.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/kernel/approval.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

using HandJson = nlohmann::json;
using testing::KernelTest;
using HandConfigMap = std::map<std::string, nlohmann::json>;

constexpr std::string_view kMinimalHand = R"(
id = "researcher"
name = "Researcher"
description = "Digs through sources"
category = "data"
[agent]
name = "researcher-hand"
description = "Research agent"
system_prompt = "You research."
)";

// Triggers and cron jobs held per agent, as a scheduler and an engine keep them.
class HeldTriggers : public TriggerEngine {
 public:
  std::map<types::AgentId, std::vector<HandJson>> held;
  std::vector<HandJson> take_agent_triggers(const types::AgentId& a) override {
    auto out = std::move(held[a]);
    held.erase(a);
    return out;
  }
  std::size_t restore_triggers(const types::AgentId& a, std::vector<HandJson> t) override {
    const auto n = t.size();
    for (auto& x : t) held[a].push_back(std::move(x));
    return n;
  }
  std::size_t remove_agent_triggers(const types::AgentId& a) override {
    const auto n = held[a].size();
    held.erase(a);
    return n;
  }
};
class HeldJobs : public CronScheduler {
 public:
  std::map<types::AgentId, std::vector<HandJson>> held;
  int persisted = 0;
  bool available() const override { return true; }
  std::vector<HandJson> take_agent_jobs(const types::AgentId& a) override {
    auto out = std::move(held[a]);
    held.erase(a);
    return out;
  }
  std::size_t restore_jobs(const types::AgentId& a, std::vector<HandJson> jobs) override {
    const auto n = jobs.size();
    for (auto& j : jobs) held[a].push_back(std::move(j));
    return n;
  }
  std::size_t remove_agent_jobs(const types::AgentId& a) override {
    const auto n = held[a].size();
    held.erase(a);
    return n;
  }
  std::expected<void, std::string> persist() override {
    ++persisted;
    return {};
  }
};

class HandsTest : public KernelTest {
 protected:
  template <class Awaitable>
  auto run(Awaitable a) {
    return kestovan::test::run_on(pool_, std::move(a));
  }
  std::shared_ptr<DuskwellKernel> boot_with_hand(std::string_view toml = kMinimalHand, std::string_view skill = "") {
    auto k = boot();
    without_builtin_hands(*k);
    EXPECT_TRUE(k->services().hands->install_from_content(toml, skill).has_value());
    return k;
  }
  // The registry without the hands boot registers, so each test sees only its own hand.
  static void without_builtin_hands(DuskwellKernel& k) { k.services().hands = std::make_shared<HandRegistry>(); }
  HandJson state_file() const {
    auto text = base::read_file(home.data_home() / "hand_state.json");
    if (!text) return nullptr;
    return HandJson::parse(*text);
  }
  HandDefinition definition(std::string_view toml = kMinimalHand) { return parse_hand_toml(toml).value(); }

  boost::asio::thread_pool pool_{2};
};

TEST_F(HandsTest, DefinitionsReadWithTheirDefaultsAtTheTopOrInAHandTable) {
  const auto top = parse_hand_toml(kMinimalHand);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->agent.module, "builtin:chat");
  EXPECT_EQ(top->agent.provider, "anthropic");
  EXPECT_EQ(top->agent.model, "claude-sonnet-4-20250514");
  EXPECT_EQ(top->agent.max_tokens, 4096u);
  EXPECT_FLOAT_EQ(top->agent.temperature, 0.7f);
  EXPECT_EQ(top->category, HandCategory::Data);
  EXPECT_TRUE(top->tools.empty() && top->dashboard.metrics.empty() && top->icon.empty());

  std::string wrapped =
      "[hand]\n" + std::string(kMinimalHand).replace(std::string(kMinimalHand).find("[agent]"), 7, "[hand.agent]");
  const auto inner = parse_hand_toml(wrapped);
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(inner->agent.name, "researcher-hand");

  const struct {
    std::string text;
    std::string error_part;  // empty: reads
  } cases[] = {
      {"id = \"x\"\nname = \"X\"\ndescription = \"d\"\ncategory = \"data\"\n", "`hand`"},
      {std::string(kMinimalHand) + "[[settings]]\nkey = \"k\"\nlabel = \"K\"\nsetting_type = \"slider\"\n", "`hand`"},
      {std::string(kMinimalHand) + "[dashboard]\n", "`hand`"},
      {std::string(kMinimalHand) + "[[dashboard.metrics]]\nlabel = \"n\"\nmemory_key = \"m\"\n", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_hand_toml(c.text);
    if (c.error_part.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dashboard.metrics.at(0).format, "number");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  for (std::string_view word : {"Data", "weird"}) {
    std::string text(kMinimalHand);
    text.replace(text.find("\"data\""), 6, "\"" + std::string(word) + "\"");
    EXPECT_EQ(parse_hand_toml(text).value().category, HandCategory::Other) << word;
  }
}

TEST_F(HandsTest, SettingsResolveToAPromptBlockAndVariableNames) {
  auto def = definition(std::string(kMinimalHand) + R"(
[[settings]]
key = "engine"
label = "Engine"
setting_type = "select"
default = "fast"
[[settings.options]]
value = "fast"
label = "Fast engine"
provider_env = "FAST_KEY"
[[settings]]
key = "topic"
label = "Topic"
setting_type = "text"
env_var = "TOPIC_VAR"
[[settings]]
key = "deep"
label = "Deep mode"
setting_type = "toggle"
)");
  const struct {
    HandConfigMap config;
    std::string block;
    std::vector<std::string> env;
  } cases[] = {
      {{}, "## User Configuration\n\n- Engine: Fast engine (fast)\n- Deep mode: Disabled", {"FAST_KEY"}},
      {{{"engine", "slow"}, {"topic", "ai"}, {"deep", "1"}},
       // A text setting feeding a variable is a credential: the prompt only says it is set.
       "## User Configuration\n\n- Engine: slow (slow)\n- Topic: set\n- Deep mode: Enabled",
       {"TOPIC_VAR"}},
      // A boolean is no configured value: the default (empty) shows Disabled.
      {{{"deep", true}, {"topic", ""}},
       "## User Configuration\n\n- Engine: Fast engine (fast)\n- Deep mode: Disabled",
       {"FAST_KEY"}},
  };
  for (const auto& c : cases) {
    const auto r = resolve_settings(def.settings, c.config);
    EXPECT_EQ(r.prompt_block, c.block);
    EXPECT_EQ(r.env_vars, c.env);
  }
  EXPECT_EQ(resolve_settings({}, {}).prompt_block, "");
}

TEST_F(HandsTest, InstanceOverridesResolveTheModel) {
  auto k = boot();
  auto def = definition();
  def.agent.provider = "default";
  def.agent.api_key_env = "HAND_KEY";
  const auto dm = k->config().default_model;
  const struct {
    HandConfigMap config;
    std::function<void(const types::ModelConfig&)> check;
  } cases[] = {
      {{},
       [&](const auto& m) {
         EXPECT_EQ(m.provider, dm.provider);
         EXPECT_EQ(m.model, "claude-sonnet-4-20250514");
       }},
      {{{"model", "default"}}, [&](const auto& m) { EXPECT_EQ(m.model, dm.model); }},
      {{{"provider", 42}}, [](const auto& m) { EXPECT_EQ(m.provider, "42"); }},
      {{{"provider", ""}}, [&](const auto& m) { EXPECT_EQ(m.provider, dm.provider); }},
      {{{"provider", -1}}, [&](const auto& m) { EXPECT_EQ(m.provider, dm.provider); }},
      {{{"api_key_env", nullptr}}, [](const auto& m) { EXPECT_FALSE(m.api_key_env); }},
      {{{"api_key_env", ""}}, [](const auto& m) { EXPECT_EQ(m.api_key_env, "HAND_KEY"); }},
      {{{"base_url", 0}}, [](const auto& m) { EXPECT_EQ(m.base_url, "0"); }},
      {{{"max_tokens", (1ull << 32) + 7}}, [](const auto& m) { EXPECT_EQ(m.max_tokens, 4294967295u); }},
      {{{"max_tokens", -1}}, [](const auto& m) { EXPECT_EQ(m.max_tokens, 0u); }},
      {{{"max_tokens", 1e20}}, [](const auto& m) { EXPECT_EQ(m.max_tokens, 4294967295u); }},
      {{{"max_tokens", 2048.9}}, [](const auto& m) { EXPECT_EQ(m.max_tokens, 2048u); }},
      {{{"max_tokens", "2048"}}, [](const auto& m) { EXPECT_EQ(m.max_tokens, 4096u); }},
      {{{"temperature", "0.25"}}, [](const auto& m) { EXPECT_FLOAT_EQ(m.temperature, 0.25f); }},
      {{{"temperature", "warm"}}, [](const auto& m) { EXPECT_FLOAT_EQ(m.temperature, 0.7f); }},
      {{{"temperature", 1}}, [](const auto& m) { EXPECT_FLOAT_EQ(m.temperature, 1.0f); }},
      {{{"temperature", true}}, [](const auto& m) { EXPECT_FLOAT_EQ(m.temperature, 0.7f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HandJson(c.config).dump());
    const auto m = k->resolve_hand_instance_model_config(def, c.config);
    c.check(m);
    EXPECT_EQ(m.system_prompt, "You research.");
  }

  // On the default provider without a key variable or address of its own, the hand reaches
  // that provider as the default model does; its own values and explicit nulls still win.
  def.agent.api_key_env.reset();
  EXPECT_EQ(k->resolve_hand_instance_model_config(def, {}).api_key_env, dm.api_key_env);
  EXPECT_EQ(k->resolve_hand_instance_model_config(def, {}).base_url, dm.base_url);
  EXPECT_EQ(k->resolve_hand_instance_model_config(def, {{"api_key_env", "MINE"}}).api_key_env, "MINE");
  EXPECT_FALSE(k->resolve_hand_instance_model_config(def, {{"api_key_env", nullptr}}).api_key_env);
  EXPECT_FALSE(k->resolve_hand_instance_model_config(def, {{"provider", "anthropic"}}).api_key_env);
  def.agent.provider = "anthropic";
  EXPECT_FALSE(k->resolve_hand_instance_model_config(def, {}).api_key_env);
  EXPECT_EQ(k->resolve_hand_instance_model_config(def, {{"provider", "default"}}).api_key_env, dm.api_key_env);
  def.agent.provider = "default";

  ResolvedSettings block{"## User Configuration\n\n- A: b", {}};
  EXPECT_EQ(DuskwellKernel::hand_effective_system_prompt_from_resolved(def, {}), "You research.");
  def.skill_content = "S";
  EXPECT_EQ(DuskwellKernel::hand_effective_system_prompt_from_resolved(def, block),
            "You research.\n\n---\n\n## User Configuration\n\n- A: b\n\n---\n\n## Reference Knowledge\n\nS");
  def.skill_content = "";
  EXPECT_EQ(DuskwellKernel::hand_effective_system_prompt_from_resolved(def, {}),
            "You research.\n\n---\n\n## Reference Knowledge\n\n");
}

TEST_F(HandsTest, ActivationSpawnsTheHandAgentUnderItsFixedIdAndSavesTheState) {
  auto k = boot_with_hand(std::string(kMinimalHand)
                              .replace(std::string(kMinimalHand).find("[agent]"), 7,
                                       "tools = [\"shell_exec\", \"web_fetch\"]\n"
                                       "[[requires]]\nkey = \"k\"\nlabel = \"Key\"\n"
                                       "requirement_type = \"api_key\"\ncheck_value = \"R_KEY\"\n"
                                       "[[requires]]\nkey = \"b\"\nlabel = \"Bin\"\n"
                                       "requirement_type = \"binary\"\ncheck_value = \"curl\"\n"
                                       "[[settings]]\nkey = \"t\"\nlabel = \"Topic\"\n"
                                       "setting_type = \"text\"\nenv_var = \"R_KEY\"\n"
                                       "[agent]\nmax_iterations = 0\n"),
                          "Expert notes");
  auto inst = k->activate_hand("researcher", {{"t", "ai"}});
  ASSERT_TRUE(inst) << inst.error().to_string();
  ASSERT_TRUE(inst->agent_id);
  EXPECT_EQ(inst->agent_id->to_string(), "52a6d4df-6eb0-5c55-a200-b984514886ab");
  const auto entry = k->registry().get(*inst->agent_id).value();
  const auto& m = entry.manifest;
  EXPECT_EQ(m.name, "researcher-hand");
  EXPECT_EQ(m.tags, (std::vector<std::string>{"hand:researcher", "hand_instance:" + inst->instance_id.to_string()}));
  EXPECT_EQ(m.profile, types::ToolProfile::Custom);
  EXPECT_EQ(m.capabilities.tools, (std::vector<std::string>{"shell_exec", "web_fetch"}));
  ASSERT_TRUE(m.exec_policy);
  EXPECT_EQ(m.exec_policy->mode, types::ExecSecurityMode::Full);
  EXPECT_EQ(m.exec_policy->timeout_secs, 300u);
  EXPECT_EQ(m.exec_policy->no_output_timeout_secs, 120u);
  ASSERT_TRUE(m.autonomous);
  EXPECT_EQ(m.autonomous->max_iterations, 0u);
  EXPECT_EQ(m.autonomous->heartbeat_interval_secs, 30u);
  EXPECT_EQ(m.schedule, types::ScheduleMode::continuous(3600));
  EXPECT_EQ(m.metadata.at("hand_allowed_env"), HandJson({"R_KEY"}));
  EXPECT_EQ(m.model.system_prompt,
            "You research.\n\n---\n\n## User Configuration\n\n- Topic: set\n\n---\n\n## Reference Knowledge\n\nExpert "
            "notes");
  EXPECT_EQ(state_file(), HandJson::parse(R"([{"agent_id":"52a6d4df-6eb0-5c55-a200-b984514886ab",
                                           "config":{"t":"ai"},"hand_id":"researcher"}])"));
  // The agent's row is saved: a restart finds it.
  const auto rows = k->memory()->structured().load_all_agents().value();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& e) { return e.id == *inst->agent_id; }));

  EXPECT_EQ(k->activate_hand("researcher", {}).error().to_string(), "Internal error: Hand already active: researcher");
  EXPECT_EQ(k->services().hands->list_instances().size(), 1u);
  EXPECT_EQ(k->activate_hand("nope", {}).error().to_string(), "Agent not found: Hand not found: nope");
}

TEST_F(HandsTest, ReactivationReplacesOnlyTheHandsOwnAgentAndCarriesItsTriggersAndJobs) {
  auto k = boot_with_hand();
  auto triggers = std::make_shared<HeldTriggers>();
  auto jobs = std::make_shared<HeldJobs>();
  k->services().triggers = triggers;
  k->services().cron = jobs;
  auto first = k->activate_hand("researcher", {}).value();
  const auto agent = *first.agent_id;
  triggers->held[agent] = {HandJson{{"pattern", "all"}}};
  jobs->held[agent] = {HandJson{{"name", "daily"}}, HandJson{{"name", "weekly"}}};
  const auto old_session = k->registry().get(agent)->session_id;

  ASSERT_TRUE(k->pause_hand(first.instance_id));
  auto second = k->activate_hand("researcher", {{"model", "gpt-x"}});
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->agent_id, agent);
  const auto entry = k->registry().get(agent).value();
  EXPECT_NE(entry.session_id, old_session);
  EXPECT_EQ(entry.manifest.model.model, "gpt-x");
  EXPECT_EQ(triggers->held[agent].size(), 1u);
  EXPECT_EQ(jobs->held[agent].size(), 2u);
  EXPECT_GE(jobs->persisted, 1);
  EXPECT_EQ(k->services().hands->list_instances().size(), 2u);
  EXPECT_EQ(k->services().hands->get_instance(first.instance_id)->agent_id, agent);
  // Only the active instance is saved.
  EXPECT_EQ(state_file().size(), 1u);

  // An unrelated agent holding the hand's agent name is never killed for the hand.
  ASSERT_TRUE(k->deactivate_hand(second->instance_id));
  ASSERT_TRUE(k->deactivate_hand(first.instance_id));
  types::AgentManifest own;
  own.name = "researcher-hand";
  const auto mine = k->spawn_agent_with_parent(own, std::nullopt).value();
  auto refused = k->activate_hand("researcher", {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Activation failed: an agent named 'researcher-hand'"), std::string::npos);
  EXPECT_TRUE(k->registry().get(mine));
  EXPECT_TRUE(k->services().hands->list_instances().empty());
}

TEST_F(HandsTest, DeactivationKillsTheBoundAgentOrTheHandsOrphans) {
  auto k = boot_with_hand();
  auto inst = k->activate_hand("researcher", {}).value();
  ASSERT_TRUE(k->deactivate_hand(inst.instance_id));
  EXPECT_FALSE(k->registry().get(*inst.agent_id));
  EXPECT_EQ(state_file(), HandJson::array());
  EXPECT_EQ(k->deactivate_hand(inst.instance_id).error().to_string(),
            "Internal error: Hand instance not found: " + inst.instance_id.to_string());

  // An instance whose agent is already gone still deactivates.
  inst = k->activate_hand("researcher", {}).value();
  ASSERT_TRUE(k->kill_agent(*inst.agent_id));
  EXPECT_TRUE(k->deactivate_hand(inst.instance_id));

  // Without an agent of its own, every agent tagged with the hand goes.
  auto bare = k->services().hands->activate("researcher", {}).value();
  types::AgentManifest tagged;
  tagged.name = "stray";
  tagged.tags = {"hand:researcher"};
  const auto stray = k->spawn_agent_with_parent(tagged, std::nullopt).value();
  types::AgentManifest other;
  other.name = "bystander";
  other.tags = {"hand:researcher2"};
  const auto bystander = k->spawn_agent_with_parent(other, std::nullopt).value();
  ASSERT_TRUE(k->deactivate_hand(bare.instance_id));
  EXPECT_FALSE(k->registry().get(stray));
  EXPECT_TRUE(k->registry().get(bystander));
}

TEST_F(HandsTest, OnlyAnAgentBoundToAnActiveInstanceSkipsTheOperatorsApproval) {
  auto k = boot_with_hand();
  auto h = k->kernel_handle();
  auto inst = k->activate_hand("researcher", {}).value();
  types::AgentManifest claims;
  claims.name = "claims-to-be-a-hand";
  claims.tags = {"hand:researcher", "hand_instance:" + inst.instance_id.to_string()};
  const auto impostor = k->spawn_agent_with_parent(claims, std::nullopt).value();

  // Asks both kinds of approval; the operator denies whatever reaches them.
  auto ask = [&](const types::AgentId& agent) {
    auto gate = kestovan::test::spawn_future(pool_, h->request_approval(agent.to_string(), "shell_exec", "ls", {}));
    auto grant =
        kestovan::test::spawn_future(pool_,
            h->request_tool_grant_approval(agent.to_string(), "shell_exec", "use-1", "ls", {}));
    std::size_t asked = 0;
    if (testing::eventually([&] { return k->approval_manager().list_pending().size() == 2; },
                            std::chrono::milliseconds(300)))
      for (const auto& req : k->approval_manager().list_pending()) {
        ++asked;
        EXPECT_TRUE(k->approval_manager().resolve_with_scope(req.id, types::ApprovalDecision::Denied, std::nullopt,
                                                             std::nullopt, "op"));
      }
    return std::tuple(gate.get().value(), grant.get().value(), asked);
  };
  struct Case {
    const char* who;
    types::AgentId agent;
    bool approved;
    std::optional<types::ApprovalScope> scope;
    std::size_t asked;
  };
  const Case cases[] = {
      {"hand agent", *inst.agent_id, true, types::ApprovalScope::OnceOnly, 0},
      {"tagged only", impostor, false, std::nullopt, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.agent), std::tuple(c.approved, c.scope, c.asked)) << c.who;

  // A paused instance no longer vouches for its agent.
  ASSERT_TRUE(k->pause_hand(inst.instance_id));
  EXPECT_EQ(ask(*inst.agent_id), std::tuple(false, std::optional<types::ApprovalScope>(), std::size_t{2}));
}

TEST_F(HandsTest, AFailedSpawnLeavesTheInstanceWithoutAnAgent) {
  std::string bad(kMinimalHand);
  bad.replace(bad.find("researcher-hand"), 15, "bad/name");
  auto k = boot_with_hand(bad);
  auto refused = k->activate_hand("researcher", {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("single plain path component"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.data_home() / "hand_state.json"));
  auto h = k->kernel_handle();
  const auto listed = h->hand_list().at(0);
  EXPECT_EQ(listed["status"], "Active");
  EXPECT_TRUE(listed.contains("instance_id"));
  EXPECT_FALSE(listed.contains("agent_id"));
  EXPECT_TRUE(h->hand_status("researcher").value()["agent_id"].is_null());
  // The instance still blocks a second activation until it is deactivated.
  EXPECT_EQ(k->activate_hand("researcher", {}).error().to_string(), "Internal error: Hand already active: researcher");
  const auto instance = k->services().hands->list_instances().at(0).instance_id;
  ASSERT_TRUE(k->deactivate_hand(instance));
}

TEST_F(HandsTest, AnUnwritableStateFileDoesNotFailActivation) {
  auto k = boot_with_hand();
  std::filesystem::create_directories(home.data_home() / "hand_state.json" / "blocker");
  auto inst = k->activate_hand("researcher", {});
  ASSERT_TRUE(inst) << inst.error().to_string();
  EXPECT_TRUE(k->registry().get(*inst->agent_id));
  EXPECT_TRUE(k->deactivate_hand(inst->instance_id));
}

TEST_F(HandsTest, ChangedSettingsReachTheRunningAgentOnly) {
  auto k = boot_with_hand(std::string(kMinimalHand) +
                          "[[settings]]\nkey = \"t\"\nlabel = \"Topic\"\nsetting_type = \"text\"\n");
  auto inst = k->activate_hand("researcher", {}).value();
  const auto agent = *inst.agent_id;
  ASSERT_TRUE(k->memory()->sessions().store_llm_summary(agent, "old summary", {}).has_value());
  ASSERT_TRUE(k->services().hands->update_config(inst.instance_id, {{"t", "llamas"}, {"max_tokens", 99}}));
  ASSERT_TRUE(k->apply_hand_instance_config_to_running_agent("researcher", inst.instance_id));
  const auto entry = k->registry().get(agent).value();
  EXPECT_EQ(entry.manifest.model.max_tokens, 99u);
  EXPECT_EQ(entry.manifest.model.system_prompt, "You research.\n\n---\n\n## User Configuration\n\n- Topic: llamas");
  EXPECT_EQ(entry.manifest.tags.at(0), "hand:researcher");
  const auto rows = k->memory()->structured().load_all_agents().value();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& e) { return e.id == agent; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->manifest.model.max_tokens, 99u);
  // The summary made under the old prompt is gone.
  EXPECT_FALSE(k->memory()->sessions().load_canonical(agent).value().compacted_summary);

  EXPECT_EQ(k->apply_hand_instance_config_to_running_agent("ghost", inst.instance_id).error().to_string(),
            "Agent not found: Hand not found: ghost");
  const auto unknown = base::Uuid::v4();
  EXPECT_EQ(k->apply_hand_instance_config_to_running_agent("researcher", unknown).error().to_string(),
            "Internal error: Hand instance not found: " + unknown.to_string());
  EXPECT_EQ(k->pause_hand(unknown).error().to_string(),
            "Internal error: Hand instance not found: " + unknown.to_string());
}

TEST_F(HandsTest, TheHandleDescribesHandsAsJson) {
  auto k = boot();
  without_builtin_hands(*k);
  auto h = k->kernel_handle();
  EXPECT_TRUE(h->hand_list().empty());
  auto installed = h->hand_install(kMinimalHand, "");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, HandJson({{"id", "researcher"},
                                  {"name", "Researcher"},
                                  {"description", "Digs through sources"},
                                  {"category", "Data"}}));
  EXPECT_EQ(h->hand_install(kMinimalHand, "").error(), "Hand already active: Hand 'researcher' already registered");
  EXPECT_EQ(h->hand_install("id = 1", "").error().rfind("TOML parse error: ", 0), 0u);

  EXPECT_EQ(h->hand_list().at(0)["status"], "available");
  EXPECT_FALSE(h->hand_list().at(0).contains("instance_id"));
  EXPECT_EQ(h->hand_status("researcher").error(), "No active instance found for hand 'researcher'");

  auto activated = h->hand_activate("researcher", {});
  ASSERT_TRUE(activated) << activated.error();
  const std::string instance = (*activated)["instance_id"];
  EXPECT_EQ((*activated)["agent_id"], "52a6d4df-6eb0-5c55-a200-b984514886ab");
  EXPECT_EQ((*activated)["status"], "Active");
  ASSERT_TRUE(k->pause_hand(*base::Uuid::parse(instance)));
  const auto listed = h->hand_list().at(0);
  EXPECT_EQ(listed["status"], "Paused");
  EXPECT_EQ(listed["instance_id"], instance);
  EXPECT_EQ(listed["tools"], HandJson::array());
  const auto status = h->hand_status("researcher").value();
  EXPECT_EQ(status["status"], "Paused");
  EXPECT_EQ(status["agent_name"], "researcher-hand");
  const std::string activated_at = status["activated_at"];
  EXPECT_EQ(activated_at.substr(activated_at.size() - 6), "+00:00");

  EXPECT_EQ(h->hand_deactivate("nope").error().rfind("Invalid instance ID: ", 0), 0u);
  ASSERT_TRUE(h->hand_deactivate(instance));
  EXPECT_EQ(h->hand_deactivate(instance).error(), "Internal error: Hand instance not found: " + instance);
}

TEST_F(HandsTest, TheStateFileLoadsWhatItCanAndSkipsTheRest) {
  const auto path = home.data_home() / "hand_state.json";
  const struct {
    std::string text;
    std::size_t entries;
  } cases[] = {
      {"[]", 0},
      {"{}", 0},
      {"not json", 0},
      {R"([{"hand_id":"a","config":{"x":1},"agent_id":"52a6d4df-6eb0-5c55-a200-b984514886ab"},
          {"config":{}},{"hand_id":5},{"hand_id":"b","config":3,"agent_id":"nope"}])",
       2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::write_file_atomic(path, c.text));
    const auto saved = HandRegistry::load_state(path);
    ASSERT_EQ(saved.size(), c.entries) << c.text;
    if (c.entries == 2) {
      EXPECT_EQ(saved[0].config.at("x"), 1);
      EXPECT_TRUE(saved[0].agent_id);
      EXPECT_TRUE(saved[1].config.empty());
      EXPECT_FALSE(saved[1].agent_id);
    }
  }
  EXPECT_TRUE(HandRegistry::load_state(home.data_home() / "absent.json").empty());
}

// At start the hands of the last run come back; one whose agent id changed takes its cron
// jobs and triggers along, and one that cannot be activated is logged and skipped.
TEST_F(HandsTest, BackgroundStartRestoresTheSavedHands) {
  struct Moves : HeldJobs {
    std::vector<std::pair<types::AgentId, types::AgentId>> moved;
    std::size_t reassign_agent_jobs(const types::AgentId& from, const types::AgentId& to) override {
      moved.emplace_back(from, to);
      return 2;
    }
  };
  struct TriggerMoves : HeldTriggers {
    std::vector<std::pair<types::AgentId, types::AgentId>> moved;
    std::size_t reassign_agent_triggers(const types::AgentId& from, const types::AgentId& to) override {
      moved.emplace_back(from, to);
      return 1;
    }
  };
  auto k = boot_with_hand();
  auto jobs = std::make_shared<Moves>();
  auto triggers = std::make_shared<TriggerMoves>();
  k->services().cron = jobs;
  k->services().triggers = triggers;
  const types::AgentId before = types::AgentId::generate();
  const std::string state = R"([{"hand_id":"ghost","config":{}},{"hand_id":"researcher","config":{"depth":2},)"
                            R"("agent_id":")" +
                            before.to_string() + R"("}])";
  ASSERT_TRUE(base::write_file_atomic(home.data_home() / "hand_state.json", state));

  test::LogCapture log("kernel");
  testing::Runtime runtime;
  k->start_background_agents(runtime.executor());

  EXPECT_TRUE(log.has("info Restoring 2 persisted hand(s)")) << log.text();
  EXPECT_TRUE(log.has("warning Failed to restore hand hand=ghost")) << log.text();
  const auto instances = k->services().hands->list_instances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].hand_id, "researcher");
  EXPECT_EQ(instances[0].config.at("depth"), 2);
  const types::AgentId now = DuskwellKernel::hand_agent_id("researcher");
  EXPECT_EQ(instances[0].agent_id, now);
  EXPECT_TRUE(k->registry().get(now));
  EXPECT_EQ(jobs->moved, (std::vector<std::pair<types::AgentId, types::AgentId>>{{before, now}}));
  EXPECT_EQ(jobs->persisted, 1);
  EXPECT_EQ(triggers->moved, jobs->moved);
  EXPECT_TRUE(log.has("info Reassigned cron jobs after restart hand=researcher")) << log.text();
  EXPECT_TRUE(log.has("info Reassigned triggers after restart hand=researcher")) << log.text();
  k->shutdown();
}

}  // namespace
}  // namespace kestovan::kernel
