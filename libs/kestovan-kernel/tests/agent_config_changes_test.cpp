#include <gtest/gtest.h>

#include <mutex>

#include "kernel/provider_inference.hpp"
#include "kernel_fixture.hpp"
#include "kestovan/kernel/capabilities.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/model_call.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"

namespace kestovan::kernel {
namespace {

using testing::KernelTest;
using types::AgentId;
using types::AgentManifest;

TEST(ProviderInference, PrefixesOfKnownProvidersThenModelFamilies) {
  struct Case {
    std::string model;
    std::optional<std::string> provider;
  };
  const Case cases[] = {
      {"openrouter/meta-llama/llama-3", "openrouter"},
      {"anything/two/slashes", "anything"},  // two slashes: any prefix is the provider
      {"unknownhost/gpt-4o", std::nullopt},  // one slash, unknown prefix: the family reads the whole text
      {"gpt-4o:latest", "openai"},
      {"Groq/mixtral", "groq"},
      {"kimi/k2-preview", "moonshot"},
      {"ollama:llama3", "ollama"},
      {"llama3:8b", std::nullopt},
      {"claude-sonnet-9", "anthropic"},
      {"GPT-5", "openai"},
      {"o3-mini", "openai"},
      {"codestral-latest", "mistral"},
      {"embed-english", "cohere"},
      {"ernie-4", "qianfan"},
      {"kimi-k2", "moonshot"},
      {"qwen-max", std::nullopt},
      {"/x/y", std::nullopt},
      {"my-model", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_provider_from_model_name(c.model), c.provider) << c.model;
}

class Recorders {
 public:
  struct Triggers : TriggerEngine {
    bool register_condition(const AgentId&, std::string_view condition, std::string prompt) override {
      std::lock_guard lock(mutex);
      registered.emplace_back(std::string(condition), std::move(prompt));
      return true;
    }
    std::size_t remove_agent_triggers(const AgentId&) override {
      std::lock_guard lock(mutex);
      ++removals;
      return 0;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> registered;
    int removals = 0;
  };
  struct Background : BackgroundExecutor {
    void stop_agent(const AgentId&) override { ++stops; }
    void start_agent(const AgentId&, std::string_view name, const types::ScheduleMode& schedule) override {
      started.emplace_back(std::string(name), std::string(schedule.name()));
    }
    int stops = 0;
    std::vector<std::pair<std::string, std::string>> started;
  };
  struct Audit : AuditLog {
    std::string record(std::string_view agent, AuditAction action, std::string_view detail, std::string_view) override {
      if (action == AuditAction::AgentManifestUpdate) entries.push_back(std::string(agent) + " " + std::string(detail));
      return {};
    }
    std::vector<std::string> entries;
  };

  void install(DuskwellKernel& k) {
    k.services().triggers = triggers;
    k.services().background = background;
    k.services().audit = audit;
  }

  std::shared_ptr<Triggers> triggers = std::make_shared<Triggers>();
  std::shared_ptr<Background> background = std::make_shared<Background>();
  std::shared_ptr<Audit> audit = std::make_shared<Audit>();
};

class AgentConfigChanges : public KernelTest {
 protected:
  AgentId spawn(DuskwellKernel& k, std::string name, std::function<void(AgentManifest&)> tweak = {}) {
    AgentManifest m;
    m.name = std::move(name);
    if (tweak) tweak(m);
    return k.spawn_agent_with_parent(std::move(m), std::nullopt).value();
  }
  static types::AgentEntry row(DuskwellKernel& k, const AgentId& id) {
    const auto rows = k.memory()->structured().load_all_agents().value();
    for (const auto& e : rows)
      if (e.id == id) return e;
    ADD_FAILURE() << "no row for " << id;
    return {};
  }
  static bool has_canonical(DuskwellKernel& k, const AgentId& id) {
    auto c = k.memory()->sessions().load_canonical(id);
    return c && !c->messages.empty();
  }
  static void seed_canonical(DuskwellKernel& k, const AgentId& id) {
    auto c = k.memory()->sessions().load_canonical(id).value();
    c.messages.push_back(types::Message::user("remember me"));
    ASSERT_TRUE(k.memory()->sessions().save_canonical(c));
  }
};

TEST_F(AgentConfigChanges, ModelSwitchesWorkOutTheProviderAndDropTheCanonicalSession) {
  auto k = boot();
  struct Case {
    std::string provider, model;
    std::optional<std::string> base_url;
    std::string new_model;
    std::optional<std::string> provider_arg;
    std::string want_model, want_provider;
    std::optional<std::string> want_base_url;
  };
  const Case cases[] = {
      {"openai", "gpt-4o", std::nullopt, "claude-unreleased-9", std::nullopt, "claude-unreleased-9", "anthropic",
       std::nullopt},
      {"openai", "gpt-4o", std::nullopt, "openrouter/acme/model-x", std::nullopt, "acme/model-x", "openrouter",
       std::nullopt},
      {"openai", "gpt-4o", std::nullopt, "kimi/k2-unreleased", std::nullopt, "kimi/k2-unreleased", "moonshot",
       std::nullopt},
      {"ollama", "qwen2", std::nullopt, "llama9:8b", std::nullopt, "llama9:8b", "ollama", std::nullopt},
      {"openai", "gpt-4o", "http://127.0.0.1:9/v1", "openai/gpt-unreleased", std::nullopt, "openai/gpt-unreleased",
       "openai", "http://127.0.0.1:9/v1"},
      {"openai", "gpt-4o", "http://127.0.0.1:9/v1", "groq/fast-unreleased", "groq", "fast-unreleased", "groq",
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = spawn(*k, "m" + std::to_string(n++), [&](AgentManifest& m) {
      m.model.provider = c.provider;
      m.model.model = c.model;
      m.model.base_url = c.base_url;
    });
    seed_canonical(*k, id);
    const auto key_before = k->registry().get(id)->manifest.model.api_key_env;
    ASSERT_TRUE(k->set_agent_model(id, c.new_model, c.provider_arg).has_value()) << c.new_model;
    const auto model = k->registry().get(id)->manifest.model;
    EXPECT_EQ(model.model, c.want_model);
    EXPECT_EQ(model.provider, c.want_provider) << c.new_model;
    EXPECT_EQ(model.base_url, c.want_base_url) << c.new_model;
    if (c.want_base_url)  // provider kept: the key variable too
      EXPECT_EQ(model.api_key_env, key_before);
    else
      EXPECT_EQ(model.api_key_env, k->config().resolve_api_key_env(c.want_provider));
    EXPECT_EQ(row(*k, id).manifest.model, model);
    EXPECT_FALSE(has_canonical(*k, id)) << c.new_model;
  }

  // A catalog alias of the named provider is stored as the catalog's own id.
  const auto alias = k->with_model_catalog([](const runtime::llm::ModelCatalog& catalog) {
    for (const auto& [name, target] : catalog.alias_map()) {
      const auto* e = catalog.find_model(name);
      if (e && e->id != name) return std::make_tuple(name, e->id, e->provider);
    }
    return std::make_tuple(std::string(), std::string(), std::string());
  });
  ASSERT_FALSE(std::get<0>(alias).empty());
  const auto id = spawn(*k, "aliased");
  ASSERT_TRUE(k->set_agent_model(id, std::get<0>(alias), std::get<2>(alias)).has_value());
  EXPECT_EQ(k->registry().get(id)->manifest.model.model,
            runtime::agent_loop::strip_provider_prefix(std::get<1>(alias), std::get<2>(alias)));

  const auto ghost = AgentId::generate();
  EXPECT_EQ(k->set_agent_model(ghost, "gpt-4o", std::nullopt).error().to_string(),
            "Agent not found: " + ghost.to_string());
}

TEST_F(AgentConfigChanges, ListsAreStoredAsGivenAndOnlyTheGivenNamesAreChecked) {
  auto config = base_config();
  types::McpServerConfigEntry drive;
  drive.name = "Google-Drive";
  config.mcp_servers = {drive};
  auto k = boot(config);
  const auto id = spawn(*k, "lister");

  EXPECT_TRUE(k->set_agent_skills(id, {}).has_value());
  EXPECT_EQ(k->set_agent_skills(id, {"summarise"}).error().to_string(), "Internal error: Unknown skill: summarise");

  // Case and "-" against "_" are forgiven; the list keeps the caller's spelling and gains no
  // default servers the host does not even have.
  ASSERT_TRUE(k->set_agent_mcp_servers(id, {"google_drive"}).has_value());
  EXPECT_EQ(k->registry().get(id)->manifest.mcp_servers, std::vector<std::string>{"google_drive"});
  EXPECT_EQ(row(*k, id).manifest.mcp_servers, std::vector<std::string>{"google_drive"});
  EXPECT_EQ(k->set_agent_mcp_servers(id, {"google_drive", "plix"}).error().to_string(),
            "Internal error: Unknown MCP server: plix (not in host MCP config)");
  EXPECT_EQ(k->registry().get(id)->manifest.mcp_servers, std::vector<std::string>{"google_drive"});
  EXPECT_TRUE(k->set_agent_mcp_servers(id, {}).has_value());

  ASSERT_TRUE(k->set_agent_tool_filters(id, std::vector<std::string>{"web_fetch"}, std::nullopt).has_value());
  ASSERT_TRUE(k->set_agent_tool_filters(id, std::nullopt, std::vector<std::string>{"shell_*"}).has_value());
  const auto m = row(*k, id).manifest;
  EXPECT_EQ(m.tool_allowlist, std::vector<std::string>{"web_fetch"});
  EXPECT_EQ(m.tool_blocklist, std::vector<std::string>{"shell_*"});

  const auto ghost = AgentId::generate();
  EXPECT_EQ(k->set_agent_tool_filters(ghost, std::nullopt, std::nullopt).error().to_string(),
            "Agent not found: " + ghost.to_string());
}

TEST_F(AgentConfigChanges, AManifestUpdateReplacesGrantsQuotaAndScheduleAndIsAudited) {
  auto config = base_config();
  config.budget.max_hourly_usd = 2.0;
  config.budget.default_max_llm_tokens_per_hour = 5000;
  auto k = boot(config);
  Recorders rec;
  rec.install(*k);
  const auto id = spawn(*k, "worker", [](AgentManifest& m) { m.capabilities.tools = {"file_read"}; });
  const auto workspace = k->registry().get(id)->manifest.workspace;
  seed_canonical(*k, id);

  AgentManifest renamed = k->registry().get(id)->manifest;
  renamed.name = "other";
  EXPECT_EQ(k->apply_agent_manifest_update(id, renamed).error().to_string(),
            "Configuration error: manifest name 'other' must match the agent's registered name 'worker'");
  EXPECT_EQ(k->registry().get(id)->manifest.name, "worker");

  AgentManifest next;
  next.name = "worker";
  next.capabilities.tools = {"web_fetch"};
  next.tool_allowlist = {"web_fetch"};
  next.resources.max_llm_tokens_per_hour = 10;
  next.schedule = types::ScheduleMode::periodic("0 * * * *");
  const auto updated = k->apply_agent_manifest_update(id, next).value();
  EXPECT_EQ(updated.manifest.workspace, workspace);
  EXPECT_EQ(updated.manifest.tool_allowlist, std::vector<std::string>{"web_fetch"});
  EXPECT_EQ(updated.manifest.resources.max_llm_tokens_per_hour, 5000u);
  EXPECT_EQ(updated.manifest.resources.max_cost_per_hour_usd, 2.0);
  EXPECT_EQ(k->capabilities().granted(id).value(),
            std::vector<types::Capability>{types::Capability::ToolInvoke("web_fetch")});
  EXPECT_EQ(row(*k, id).manifest, updated.manifest);
  EXPECT_FALSE(has_canonical(*k, id));
  EXPECT_EQ(rec.triggers->removals, 1);
  EXPECT_EQ(rec.background->stops, 1);
  EXPECT_EQ(rec.background->started, (std::vector<std::pair<std::string, std::string>>{{"worker", "periodic"}}));
  EXPECT_EQ(rec.audit->entries, std::vector<std::string>{id.to_string() + " PUT agent manifest update name=worker"});

  next.resources.max_cost_per_hour_usd = 0.5;  // the manifest's own limit stays
  EXPECT_EQ(k->apply_agent_manifest_update(id, next).value().manifest.resources.max_cost_per_hour_usd, 0.5);

  const auto ghost = AgentId::generate();
  EXPECT_EQ(k->apply_agent_manifest_update(ghost, next).error().to_string(), "Agent not found: " + ghost.to_string());
}

TEST_F(AgentConfigChanges, WithoutItsOwnHandleTheKernelRegistersProactiveConditionsDirectly) {
  auto booted = DuskwellKernel::boot_with_config(base_config());
  ASSERT_TRUE(booted.has_value());
  auto& k = **booted;
  Recorders rec;
  rec.install(k);
  const auto id = spawn(k, "watcher");
  AgentManifest next;
  next.name = "watcher";
  next.schedule = types::ScheduleMode::proactive({"disk full"});
  ASSERT_TRUE(k.apply_agent_manifest_update(id, next).has_value());
  EXPECT_TRUE(rec.background->started.empty());
  ASSERT_EQ(rec.triggers->registered.size(), 1u);
  EXPECT_EQ(rec.triggers->registered[0].second,
            "[PROACTIVE ALERT] Condition 'disk full' matched: {event}. Review and take appropriate action. Agent: "
            "watcher");
}

}  // namespace
}  // namespace kestovan::kernel
