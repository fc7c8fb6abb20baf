#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "kernel_fixture.hpp"
#include "kestovan/kernel/approval.hpp"
#include "kestovan/kernel/config.hpp"
#include "kestovan/kernel/conversation_telemetry_runtime.hpp"
#include "kestovan/runtime/drivers/driver_factory.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using testing::KernelTest;

// Keys every file of these tests carries, so that only the case's own keys differ.
constexpr const char* kCommon =
    "[provider_urls]\nollama = \"http://127.0.0.1:1\"\nvllm = \"http://127.0.0.1:1\"\n"
    "lmstudio = \"http://127.0.0.1:1\"\nlemonade = \"http://127.0.0.1:1\"\nplixlang = \"http://127.0.0.1:1\"\n"
    "[marrowix_workspace]\nrun_export_on_startup = false\n";

class HotReload : public KernelTest {
 protected:
  fs::path config_file() const { return home.data_home() / "config.toml"; }

  void write(const std::string& body) {
    fs::create_directories(home.data_home());
    std::ofstream(config_file()) << body << "\n" << kCommon;
  }

  // Boots from the file as the daemon does.
  std::shared_ptr<DuskwellKernel> boot_from(const std::string& body) {
    write(body);
    return boot(load_config(config_file()));
  }

  static bool has(const std::vector<HotAction>& actions, HotAction a) {
    return std::find(actions.begin(), actions.end(), a) != actions.end();
  }
};

TEST_F(HotReload, RefusedReloadsChangeNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: the file is deleted
    std::string error_prefix;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "Config file not found"},
      {"unparsable", "[adaptive_eco\nenabled = ", "Config file could not be used, keeping the running configuration: "},
      {"does not fit", "max_cron_jobs = \"many\"",
       "Config file could not be used, keeping the running configuration: "},
      {"invalid", "max_cron_jobs = 20000\n[adaptive_eco]\nenabled = true", "Validation failed: "},
  };
  auto k = boot_from("[reload]\nmode = \"hot\"\n[adaptive_eco]\nenabled = false");
  const bool eco_before = k->adaptive_eco_config().enabled;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      fs::create_directories(home.data_home());
      std::ofstream(config_file()) << *c.file;
    } else {
      fs::remove(config_file());
    }
    auto plan = k->reload_config();
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().starts_with(c.error_prefix)) << plan.error();
    EXPECT_EQ(k->adaptive_eco_config().enabled, eco_before);
    EXPECT_FALSE(k->default_model_override());
  }
  write("max_cron_jobs = 20000");
  EXPECT_NE(k->reload_config().error().find("max_cron_jobs exceeds reasonable limit (10000)"), std::string::npos);
}

TEST_F(HotReload, HotModeAppliesWhatItCanAndNamesTheRestAsRestartReasons) {
  auto k = boot_from("[reload]\nmode = \"hot\"");
  write(
      "usage_footer = \"off\"\nmax_cron_jobs = 20\n[reload]\nmode = \"hot\"\n"
      "[default_model]\nprovider = \"groq\"\nmodel = \"new-model\"\napi_key_env = \"GROQ_API_KEY\"\n"
      "[approval]\nrequire_approval = [\"file_write\"]\n"
      "[llm]\nclient_timeout_ms = 90000\n");
  test::LogCapture log("kernel");
  auto plan = k->reload_config();
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(has(plan->hot_actions, HotAction::UpdateDefaultModel));
  EXPECT_TRUE(has(plan->hot_actions, HotAction::UpdateApprovalPolicy));
  EXPECT_TRUE(has(plan->hot_actions, HotAction::UpdateLlmConfig));
  EXPECT_FALSE(has(plan->hot_actions, HotAction::UpdateUsageFooter));
  EXPECT_FALSE(has(plan->hot_actions, HotAction::UpdateCronConfig));
  EXPECT_TRUE(plan->restart_required);
  for (const char* reason :
       {"UpdateUsageFooter is not applied live in this build", "UpdateCronConfig is not applied live in this build"})
    EXPECT_NE(std::find(plan->restart_reasons.begin(), plan->restart_reasons.end(), reason),
              plan->restart_reasons.end())
        << reason;
  EXPECT_TRUE(log.has("info Hot-reload: updating default model to groq/new-model"));
  ASSERT_TRUE(k->default_model_override());
  EXPECT_EQ(k->default_model_override()->model, "new-model");
  EXPECT_EQ(k->approval_manager().policy().require_approval, std::vector<std::string>{"file_write"});
  EXPECT_EQ(k->driver_factory()->live_llm_config().client_timeout_ms, 90000u);
  EXPECT_EQ(k->config().default_model.model, "nvidia/nemotron-3-super-120b-a12b:free");  // boot config stays

  // The boot configuration stays the reference: the same change is planned again.
  auto again = k->reload_config();
  ASSERT_TRUE(again);
  EXPECT_TRUE(has(again->hot_actions, HotAction::UpdateDefaultModel));

  // New agents take the live default model.
  types::AgentManifest m;
  m.name = "after-reload";
  auto id = k->spawn_agent_with_parent(m, std::nullopt);
  EXPECT_EQ(k->registry().get(*id)->manifest.model.model, "new-model");
}

TEST_F(HotReload, ChangedChannelsRunTheInstalledHookOrWaitForARestart) {
  auto k = boot_from("[reload]\nmode = \"hot\"");
  write("[reload]\nmode = \"hot\"\n[channels.webhook]\nsecret_env = \"WEBHOOK_SECRET\"\n");
  auto without = k->reload_config();
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(has(without->hot_actions, HotAction::ReloadChannels));
  EXPECT_TRUE(without->restart_required);

  int calls = 0;
  k->set_channel_reload_hook([&calls] { ++calls; });
  auto with = k->reload_config();
  ASSERT_TRUE(with) << with.error();
  EXPECT_TRUE(has(with->hot_actions, HotAction::ReloadChannels));
  EXPECT_EQ(calls, 1);
  k->set_channel_reload_hook(nullptr);
}

TEST_F(HotReload, RestartModePlansButAppliesNoHotAction) {
  auto k = boot_from("[reload]\nmode = \"restart\"");
  write("[reload]\nmode = \"restart\"\n[llm]\nclient_timeout_ms = 90000\n[adaptive_eco]\nenabled = true\n");
  auto plan = k->reload_config();
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(has(plan->hot_actions, HotAction::UpdateLlmConfig));
  EXPECT_NE(k->driver_factory()->live_llm_config().client_timeout_ms, 90000u);
  EXPECT_TRUE(k->adaptive_eco_config().enabled);  // refreshed whatever the mode
}

TEST_F(HotReload, TelemetryWriterFollowsTheFileOnEveryReload) {
  auto k = boot_from("[conversation_telemetry]\nenabled = true");
  ASSERT_NE(k->conversation_telemetry().writer(), nullptr);
  test::LogCapture log("kernel");
  write("[conversation_telemetry]\nenabled = false");
  ASSERT_TRUE(k->reload_config());
  EXPECT_TRUE(log.has("info conversation_telemetry: disabled via config reload"));
  EXPECT_EQ(k->conversation_telemetry().writer(), nullptr);
  write("[conversation_telemetry]\nenabled = true");
  ASSERT_TRUE(k->reload_config());
  EXPECT_TRUE(log.has("info conversation_telemetry: refreshed writer (local SQLite) db="));
  EXPECT_NE(k->conversation_telemetry().writer(), nullptr);
}

TEST_F(HotReload, LocalVoiceSettingsSyncFromTheFile) {
  auto k = boot_from("[local_voice]\nenabled = false");
  EXPECT_FALSE(k->local_voice_effective().enabled);
  write("[local_voice]\nenabled = false\nauto_download = false");
  ASSERT_TRUE(k->sync_local_voice_from_config_file());
  EXPECT_FALSE(k->local_voice_effective().auto_download);
  std::ofstream(config_file()) << "[local_voice\n";
  EXPECT_FALSE(k->sync_local_voice_from_config_file());
  EXPECT_FALSE(k->local_voice_effective().auto_download);  // a broken file changes nothing
  fs::remove(config_file());
  ASSERT_TRUE(k->sync_local_voice_from_config_file());
  EXPECT_EQ(k->local_voice_effective(), types::LocalVoiceConfig{});  // no file: the defaults
}

}  // namespace
}  // namespace kestovan::kernel
