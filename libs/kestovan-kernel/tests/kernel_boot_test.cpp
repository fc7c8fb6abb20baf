#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kernel_fixture.hpp"
#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/kernel/conversation_telemetry_runtime.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/kernel/pairing.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using testing::KernelTest;

class Boot : public KernelTest {};

TEST_F(Boot, TheTwoFatalBootErrorsCarryTheirFixedTexts) {
  std::ofstream(home.data_home().parent_path() / "a-file") << "x";
  {
    types::KernelConfig c = base_config();
    c.data_dir = home.data_home().parent_path() / "a-file" / "data";
    auto booted = DuskwellKernel::boot_with_config(std::move(c));
    ASSERT_FALSE(booted);
    EXPECT_TRUE(booted.error().is_boot_failed());
    EXPECT_TRUE(booted.error().to_string().starts_with("Boot failed: Failed to create data dir: "))
        << booted.error().to_string();
  }
  {
    types::KernelConfig c = base_config();
    c.memory.sqlite_path = home.data_home() / "a-folder";
    fs::create_directories(*c.memory.sqlite_path);
    auto booted = DuskwellKernel::boot_with_config(std::move(c));
    ASSERT_FALSE(booted);
    EXPECT_TRUE(booted.error().to_string().starts_with("Boot failed: Memory init failed: "))
        << booted.error().to_string();
  }
}

TEST_F(Boot, ASecondKernelOnTheSameHomeIsRefusedWhileTheFirstRunsOn) {
  auto first = boot();
  ASSERT_TRUE(first);
  auto second = DuskwellKernel::boot_with_config(base_config());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Boot failed: Data home " + home.data_home().string() +
                                            " is already in use by another kernel (pid " + std::to_string(::getpid()) +
                                            ")");

  types::AgentManifest m;
  m.name = "still-working";
  EXPECT_TRUE(first->spawn_agent_with_parent(m, std::nullopt));
  {
    auto conn = first->memory()->pool()->acquire();
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->column_text_view(0), "ok");
  }
  first->shutdown();
  first.reset();  // the lock goes with the kernel
  auto third = boot();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->registry().find_by_name("still-working"));
}

TEST_F(Boot, BrokenSidePartsNeverStopBoot) {
  // An agent stored earlier whose agent.toml is now garbage.
  {
    auto k = boot();
    types::AgentManifest m;
    m.name = "helper";
    ASSERT_TRUE(k->spawn_agent_with_parent(m, std::nullopt));
  }
  fs::create_directories(home.data_home() / "agents" / "helper");
  std::ofstream(home.data_home() / "agents" / "helper" / "agent.toml") << "name = [broken";
  std::ofstream(home.data_home() / "skills") << "a file where the skills folder belongs";
  std::ofstream(home.data_home() / "custom_models.json") << "{not json";
  fs::create_directories(home.data_home() / "telemetry-is-a-folder");

  types::KernelConfig c = base_config();
  c.conversation_telemetry.enabled = true;
  c.conversation_telemetry.database_path = home.data_home() / "telemetry-is-a-folder";
  test::LogCapture log("kernel");
  auto k = boot(std::move(c));
  ASSERT_TRUE(k);
  EXPECT_TRUE(log.has("warning conversation_telemetry: failed to open database — feature disabled for this boot"))
      << log.text();
  EXPECT_TRUE(log.has("warning Invalid agent TOML on disk, using DB version: ")) << log.text();
  EXPECT_TRUE(log.has("info Duskwell kernel booted successfully"));
  EXPECT_TRUE(k->registry().find_by_name("helper"));
  EXPECT_EQ(k->conversation_telemetry().writer(), nullptr);
}

TEST_F(Boot, ProbeAgentsWithoutCronJobsAreRemovedAtTheNextBoot) {
  {
    auto k = boot();
    for (const char* name : {"allowlist-probe-a", "allowlist-probe-b", "offline-cron-x"}) {
      types::AgentManifest m;
      m.name = name;
      auto id = k->spawn_agent_with_parent(m, std::nullopt);
      ASSERT_TRUE(id);
      fs::create_directories(home.data_home() / "agents" / name);
      if (std::string_view(name) == "allowlist-probe-b") {
        const nlohmann::json job = {{"name", "probe-job"},
                                    {"schedule", {{"kind", "every"}, {"every_secs", 600}}},
                                    {"action", {{"kind", "system_event"}, {"text", "ping"}}}};
        ASSERT_TRUE(k->services().cron->add_job(*id, job));
      }
    }
    ASSERT_TRUE(k->services().cron->persist());
    k->shutdown();
  }
  test::LogCapture log("kernel");
  auto k = boot();
  ASSERT_TRUE(k);
  EXPECT_EQ(log.count("internal probe-agent clean-up: not available"), 0u) << log.text();
  // The family's survivor is the one with the job; the other two own none.
  auto kept = k->registry().find_by_name("allowlist-probe-b");
  ASSERT_TRUE(kept);
  EXPECT_EQ(k->services().cron->list_jobs(kept->id).size(), 1u);
  for (const char* name : {"allowlist-probe-a", "offline-cron-x"}) {
    EXPECT_FALSE(k->registry().find_by_name(name)) << name;
    EXPECT_FALSE(fs::is_directory(home.data_home() / "agents" / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(home.data_home() / "agents" / ".removed"));
}

TEST_F(Boot, EnvironmentOverridesOfListenAddressAndApiKey) {
  struct Case {
    const char* configured_key;
    std::optional<std::string> env_key;
    const char* expected_key;
    bool logged;
  };
  const Case cases[] = {
      {"", "  secret-from-env  ", "secret-from-env", true},
      {"", "   ", "", false},
      {"configured", "from-env", "configured", false},
  };
  for (const Case& c : cases) {
    set_env("DUSKWELL_API_KEY", c.env_key);
    set_env("DUSKWELL_LISTEN", "127.0.0.1:4242");
    types::KernelConfig config = base_config();
    config.api_key = c.configured_key;
    test::LogCapture log("kernel");
    auto k = boot(std::move(config));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->config().api_key, c.expected_key);
    EXPECT_EQ(k->config().api_listen, "127.0.0.1:4242");
    EXPECT_EQ(log.has("info Using API key from DUSKWELL_API_KEY environment variable"), c.logged);
  }
}

TEST_F(Boot, TheSelfHandleIsSetOnce) {
  auto k = boot();
  std::shared_ptr<DuskwellKernel> other(k.get(), [](DuskwellKernel*) {});
  k->set_self_handle(other);
  const std::shared_ptr<DuskwellKernel> kept = k->self();
  EXPECT_FALSE(kept.owner_before(k) || k.owner_before(kept));  // the first handle's owner
  EXPECT_TRUE(kept.owner_before(other) || other.owner_before(kept));
}

TEST_F(Boot, StableModeFreezesTheSkillRegistryAndReloadsAreRefused) {
  for (types::KernelMode mode : {types::KernelMode::Stable, types::KernelMode::Default, types::KernelMode::Dev}) {
    types::KernelConfig c = base_config();
    c.mode = mode;
    auto k = boot(std::move(c));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->skill_registry_frozen(), mode == types::KernelMode::Stable);
    test::LogCapture log("kernel");
    k->reload_skills();
    EXPECT_EQ(log.has("warning Skill registry is frozen (Stable mode) — reload skipped"),
              mode == types::KernelMode::Stable);
    EXPECT_EQ(log.has("info Skill registry hot-reloaded"), mode != types::KernelMode::Stable);
  }
}

TEST_F(Boot, PairedDevicesAreLoadedAndPersistedOnlyWhenPairingIsEnabled) {
  for (bool enabled : {false, true}) {
    types::KernelConfig c = base_config();
    c.pairing.enabled = enabled;
    auto k = boot(c);
    ASSERT_TRUE(k);
    auto& memory = *k->memory();
    ASSERT_TRUE(memory.save_paired_device("phone", "Phone", "ios", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z",
                                          std::nullopt));
    k.reset();
    k = boot(c);
    EXPECT_EQ(k->pairing().list_devices().size(), enabled ? 1u : 0u);
    if (enabled) {
      ASSERT_TRUE(k->pairing().remove_device("phone"));
      EXPECT_TRUE(k->memory()->load_paired_devices()->empty());  // the hook deleted the row
    }
    ASSERT_TRUE(k->memory()->remove_paired_device("phone"));
  }
}

TEST_F(Boot, TheLedgerRepairsRunAtBootOnTheSubstratesOneStore) {
  auto k = boot();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->metering()->store(), k->memory()->usage());
  {
    auto conn = k->memory()->pool()->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(
        "INSERT INTO usage_events (id, agent_id, timestamp, model, cost_usd) VALUES "
        "('u1', 'a', '2026-01-01T00:00:00+00:00', 'or/x:free', 2.0);"
        "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, model, input_tokens_saved) VALUES "
        "('c1', 'a', '2026-01-01T00:00:00+00:00', 'balanced', 'gpt-4o-mini', 1000)"));
  }
  const types::ModelCatalogEntry* entry = nullptr;
  k->with_model_catalog([&](const auto& c) { entry = c.find_model("gpt-4o-mini"); });
  ASSERT_NE(entry, nullptr);
  const double price = entry->input_cost_per_m;
  const std::string provider = entry->provider;
  k.reset();
  k = boot();
  ASSERT_TRUE(k);
  auto conn = k->memory()->pool()->acquire();
  auto st = (*conn)->prepare(
      "SELECT (SELECT cost_usd FROM usage_events WHERE id = 'u1'), input_price_per_million_usd, provider "
      "FROM eco_compression_events WHERE id = 'c1'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_double(0), 0.0);
  EXPECT_EQ(st->column_double(1), price);
  EXPECT_EQ(st->column_text_view(2), provider);
}

}  // namespace
}  // namespace kestovan::kernel
