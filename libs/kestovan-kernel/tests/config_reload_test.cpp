#include "kestovan/kernel/config_reload.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

using test::LogCapture;
using types::KernelConfig;

struct KeyCase {
  const char* key;
  std::function<void(KernelConfig&)> change;
  // Exactly one of the three is set.
  const char* restart_reason = nullptr;
  std::optional<HotAction> action;
  const char* noop = nullptr;
};

TEST(ReloadPlan, EveryComparedKeyLandsInItsClass) {
  using A = HotAction;
  const std::vector<KeyCase> cases = {
      {"api_listen", [](auto& c) { c.api_listen = "0.0.0.0:1"; }, "api_listen changed: 127.0.0.1:50051 -> 0.0.0.0:1"},
      {"api_key", [](auto& c) { c.api_key = "secret-new"; }, "api_key changed"},
      {"network_enabled", [](auto& c) { c.network_enabled = true; }, "network_enabled changed"},
      {"network", [](auto& c) { c.network.max_peers += 1; }, "network config changed"},
      {"memory", [](auto& c) { c.memory.decay_rate = 0.5f; }, "memory config changed"},
      {"default_model", [](auto& c) { c.default_model.model = "m"; }, nullptr, A::UpdateDefaultModel},
      {"home_dir", [](auto& c) { c.home_dir = "/b"; }, "home_dir changed: \"/a\" -> \"/b\""},
      {"data_dir", [](auto& c) { c.data_dir = "/d2"; }, "data_dir changed: \"/d\" -> \"/d2\""},
      {"vault", [](auto& c) { c.vault.enabled = false; }, "vault config changed"},
      {"channels", [](auto& c) { c.channels.telegram.emplace(); }, nullptr, A::ReloadChannels},
      {"usage_footer", [](auto& c) { c.usage_footer = types::UsageFooterMode::Off; }, nullptr, A::UpdateUsageFooter},
      {"web", [](auto& c) { c.web.fetch.max_chars = 1; }, nullptr, A::ReloadWebConfig},
      {"browser", [](auto& c) { c.browser.headless = false; }, nullptr, A::ReloadBrowserConfig},
      {"approval", [](auto& c) { c.approval.timeout_secs = 30; }, nullptr, A::UpdateApprovalPolicy},
      {"max_cron_jobs", [](auto& c) { c.max_cron_jobs = 7; }, nullptr, A::UpdateCronConfig},
      {"runtime_limits", [](auto& c) { c.runtime_limits.max_iterations = 3; }, nullptr, A::UpdateRuntimeLimits},
      {"llm", [](auto& c) { c.llm.client_timeout_ms = 1; }, nullptr, A::UpdateLlmConfig},
      {"webhook_triggers", [](auto& c) { c.webhook_triggers.emplace(); }, nullptr, A::UpdateWebhookConfig},
      {"extensions", [](auto& c) { c.extensions.auto_reconnect = false; }, nullptr, A::ReloadExtensions},
      {"mcp_servers", [](auto& c) { c.mcp_servers.emplace_back().name = "x"; }, nullptr, A::ReloadMcpServers},
      {"a2a", [](auto& c) { c.a2a.emplace(); }, nullptr, A::ReloadA2aConfig},
      {"fallback_providers", [](auto& c) { c.fallback_providers.emplace_back().provider = "p"; }, nullptr,
       A::ReloadFallbackProviders},
      {"provider_urls", [](auto& c) { c.provider_urls["ollama"] = "http://h"; }, nullptr, A::ReloadProviderUrls},
      {"dashboard", [](auto& c) { c.dashboard.home_edit_backup = false; }, nullptr, std::nullopt,
       "dashboard config changed (Home folder editor; applies immediately)"},
      {"provider_api_keys", [](auto& c) { c.provider_api_keys["groq"] = "GROQ_KEY"; }, nullptr, std::nullopt,
       "provider_api_keys changed (takes effect on next driver init)"},
      {"log_level", [](auto& c) { c.log_level = "debug"; }, nullptr, std::nullopt, "log_level: info -> debug"},
      {"language", [](auto& c) { c.language = "de"; }, nullptr, std::nullopt, "language: en -> de"},
      {"mode", [](auto& c) { c.mode = types::KernelMode::Dev; }, nullptr, std::nullopt, "mode: Default -> Dev"},
      // Policies and credentials the running kernel already acted on.
      {"exec_policy", [](auto& c) { c.exec_policy.mode = types::ExecSecurityMode::Deny; }, "exec_policy changed"},
      {"security", [](auto& c) { c.security.extra_allowed_path_prefixes = {"/x"}; }, "security changed"},
      {"users", [](auto& c) { c.users.emplace_back().name = "ann"; }, "users changed"},
      {"auth", [](auto& c) { c.auth.enabled = true; }, "auth changed"},
      {"auth_profiles", [](auto& c) { c.auth_profiles["openai"].emplace_back().name = "k"; }, "auth_profiles changed"},
      {"oauth", [](auto& c) { c.oauth.github_client_id = "id"; }, "oauth changed"},
      {"docker", [](auto& c) { c.docker.enabled = true; }, "docker changed"},
      {"budget", [](auto& c) { c.budget.max_daily_usd = 1.0; }, "budget changed"},
      {"pairing", [](auto& c) { c.pairing.enabled = true; }, "pairing changed"},
      {"terminal", [](auto& c) { c.terminal.enabled = false; }, "terminal changed"},
      // Keys that apply on their own.
      {"tts", [](auto& c) { c.tts.enabled = true; }},
      {"workflows_dir", [](auto& c) { c.workflows_dir = "/w"; }},
      {"adaptive_eco", [](auto& c) { c.adaptive_eco.enabled = !c.adaptive_eco.enabled; }},
  };

  KernelConfig base;
  base.home_dir = "/a";
  base.data_dir = "/d";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    KernelConfig next = base;
    c.change(next);
    const ReloadPlan plan = build_reload_plan(base, next);
    if (c.restart_reason) {
      EXPECT_TRUE(plan.restart_required);
      EXPECT_EQ(plan.restart_reasons, std::vector<std::string>{c.restart_reason});
    } else {
      EXPECT_FALSE(plan.restart_required);
    }
    if (c.action) {
      EXPECT_EQ(plan.hot_actions, std::vector<HotAction>{*c.action});
    } else {
      EXPECT_TRUE(plan.hot_actions.empty());
    }
    if (c.noop) {
      EXPECT_EQ(plan.noop_changes, std::vector<std::string>{c.noop});
    } else {
      EXPECT_TRUE(plan.noop_changes.empty());
    }
    EXPECT_EQ(plan.has_changes(), c.restart_reason || c.action || c.noop);
    EXPECT_FALSE(build_reload_plan(base, base).has_changes());
  }
}

TEST(ReloadPlan, ContentComparisonIgnoresSpellingThatChangesNothing) {
  KernelConfig a;
  a.home_dir = "/data/home";
  a.provider_urls = {{"a", "1"}, {"b", "2"}};
  KernelConfig b = a;
  b.home_dir = "/data//home/";
  b.provider_urls = {{"b", "2"}, {"a", "1"}};
  EXPECT_FALSE(build_reload_plan(a, b).has_changes());

  b.webhook_triggers.emplace();
  EXPECT_EQ(build_reload_plan(b, a).hot_actions, std::vector<HotAction>{HotAction::UpdateWebhookConfig});  // removed
  EXPECT_TRUE(field_changed({{"a", "1"}}, {{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(field_changed({{"a", "1"}}, {{"a", "2"}}));
}

TEST(ReloadPlan, AnyChannelValueChangePlansAChannelReload) {
  KernelConfig a;
  a.channels.reddit.emplace();
  a.channels.wecom.emplace();
  const std::vector<std::function<void(KernelConfig&)>> changes = {
      [](auto& c) { c.channels.reddit->default_agent = "coder"; },
      [](auto& c) { c.channels.reddit->overrides.threading = true; },
      [](auto& c) { c.channels.reddit.reset(); },
      // An inline secret is written redacted, yet a new one must still reach the adapter.
      [](auto& c) { c.channels.wecom->token = base::SecretText("new-token"); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    KernelConfig b = a;
    changes[i](b);
    EXPECT_EQ(build_reload_plan(a, b).hot_actions, std::vector<HotAction>{HotAction::ReloadChannels}) << i;
  }
  KernelConfig same = a;
  same.channels.reddit->default_agent = std::nullopt;
  EXPECT_FALSE(build_reload_plan(a, same).has_changes());
}

TEST(ReloadPlan, RestartAndHotActionsTogetherAreLoggedInOrder) {
  KernelConfig a;
  KernelConfig b = a;
  b.api_listen = "0.0.0.0:2";
  b.max_cron_jobs = 1;
  b.security.extra_allowed_path_prefixes = {"/p"};
  b.log_level = "debug";
  const ReloadPlan plan = build_reload_plan(a, b);
  EXPECT_EQ(plan.restart_reasons,
            (std::vector<std::string>{"api_listen changed: 127.0.0.1:50051 -> 0.0.0.0:2", "security changed"}));

  LogCapture log("kernel");
  plan.log_summary();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "warning config reload: restart required \u2014 api_listen changed: 127.0.0.1:50051 -> 0.0.0.0:2; "
                "security changed",
                "info config reload: hot-reload action queued \u2014 UpdateCronConfig",
                "info config reload: no-op change \u2014 log_level: info -> debug"}));

  log.clear();
  build_reload_plan(a, a).log_summary();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info config reload: no changes detected"});
}

TEST(ReloadPlan, TheKeyValuesAreNeverShown) {
  KernelConfig a;
  a.api_key = "old-secret";
  KernelConfig b = a;
  b.api_key = "new-secret";
  b.auth.password_hash = "$argon2id$hash";
  LogCapture log("kernel");
  build_reload_plan(a, b).log_summary();
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
  EXPECT_EQ(log.text().find("argon"), std::string::npos);
}

TEST(ReloadValidation, RulesAreReportedInOrder) {
  KernelConfig ok;
  ok.max_cron_jobs = 10000;
  EXPECT_TRUE(validate_config_for_reload(ok));

  KernelConfig bad;
  bad.api_listen = "";
  bad.max_cron_jobs = 10001;
  bad.approval.timeout_secs = 5;
  bad.network_enabled = true;
  auto r = validate_config_for_reload(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (std::vector<std::string>{"api_listen cannot be empty", "max_cron_jobs exceeds reasonable limit (10000)",
                                      "approval policy: timeout_secs too small (5, min 10)",
                                      "network_enabled is true but network.shared_secret is empty"}));

  KernelConfig secret = ok;
  secret.network_enabled = true;
  secret.network.shared_secret = "s";
  EXPECT_TRUE(validate_config_for_reload(secret));
}

}  // namespace
}  // namespace kestovan::kernel
