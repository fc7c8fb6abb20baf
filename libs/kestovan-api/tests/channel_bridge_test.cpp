// The channel bridge's pieces: secrets.env lines, the credential reader, the platform
// registry and its field forms, the comms records, and the kernel side of the bridge on a
// kernel booted on a temporary data home.

#include "kestovan/api/channel_bridge/channel_bridge.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <set>
#include <thread>

#include "channel_bridge/kernel_bridge_adapter.hpp"
#include "kestovan/api/server/kernel_adapter.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/kernel/cron/store.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "routes/channel_registry.hpp"
#include "routes/comms_events.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(SecretsEnv, LinesReadAsTheHotReloadReadsThem) {
  const auto pairs = parse_secrets_env(
      "  A  =  \"quoted value\"  \n"
      "B='single'\n"
      "C=\"mixed'\n"
      "D='\n"
      "E=\n"
      " = nameless\n"
      "no equals sign\n"
      "   # comment = x\n"
      "F=a=b=c\r\n");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A", "quoted value"}, {"B", "single"}, {"C", "\"mixed'"}, {"D", "'"}, {"E", ""}, {"F", "a=b=c"}};
  EXPECT_EQ(pairs, want);
}

TEST(SecretsEnv, WritesReplaceOneVariableAndKeepTheFilePrivate) {
  kestovan::test::TempDir dir;
  const fs::path file = dir.path() / "nested" / "secrets.env";
  ASSERT_TRUE(write_secret_env(file, "TOKEN", "  first  ").has_value());
  ASSERT_TRUE(write_secret_env(file, "OTHER", "x").has_value());
  ASSERT_TRUE(write_secret_env(file, "TOKEN", "second").has_value());
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "OTHER=x\nTOKEN=second\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto refused = write_secret_env(file, "TOKEN", "two\nlines");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("newline"), std::string::npos);

  ASSERT_TRUE(remove_secret_env(file, "TOKEN").has_value());
  std::ifstream again(file);
  std::stringstream rest;
  rest << again.rdbuf();
  EXPECT_EQ(rest.str(), "OTHER=x\n");
  EXPECT_TRUE(remove_secret_env(dir.path() / "missing.env", "TOKEN").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "missing.env"));
}

TEST(ReadToken, PastedCredentialsAreUsedAndNamesAreLookedUp) {
  types::publish_process_env("BRIDGE_TEST_SET", " spaced ");
  types::publish_process_env("BRIDGE_TEST_EMPTY", "");
  types::withdraw_process_env("BRIDGE_TEST_UNSET");
  struct Case {
    std::string field;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"123456:ABCdef", "123456:ABCdef"},
      {"xoxb-1-2", "xoxb-1-2"},
      {"xapp-1-2", "xapp-1-2"},
      {"sk-abc", "sk-abc"},
      {"Bearer abc", "Bearer abc"},
      {std::string(81, 'A'), std::string(81, 'A')},
      {std::string(80, 'A'), std::nullopt},  // a (long) variable name that is not set
      {"BRIDGE_TEST_SET", " spaced "},
      {"BRIDGE_TEST_EMPTY", std::nullopt},
      {"BRIDGE_TEST_UNSET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_token(c.field, "Test"), c.want) << c.field;
}

TEST(BridgeTexts, UptimeSwitchesToHoursAtTheHour) {
  EXPECT_EQ(uptime_text(3599, 2), "Kestovan status: 59m uptime, 2 agent(s)");
  EXPECT_EQ(uptime_text(3600, 1), "Kestovan status: 1h 0m uptime, 1 agent(s)");
  EXPECT_EQ(uptime_text(0, 0), "Kestovan status: 0m uptime, 0 agent(s)");
}

TEST(BridgeTexts, OverridesComeFromTheRecordOfExactlyThatKey) {
  types::ChannelsConfig channels;
  channels.telegram.emplace();
  channels.telegram->overrides.model = "m1";
  channels.feishu.emplace();
  channels.feishu->overrides.model = "lark-model";
  EXPECT_EQ(overrides_for_key(channels, "telegram")->model, "m1");
  EXPECT_FALSE(overrides_for_key(channels, "Telegram"));
  EXPECT_FALSE(overrides_for_key(channels, "discord"));
  EXPECT_EQ(overrides_for_key(channels, "lark")->model, "lark-model");
}

TEST(ChannelRegistry, FortyTwoPlatformsWithTheirFormsAndNoSecretValues) {
  const auto rows = channel_registry();
  ASSERT_EQ(rows.size(), 42u);
  std::set<std::string_view> names;
  std::vector<std::string_view> without_required_secret;
  for (const auto& row : rows) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_TRUE(row.config_template.starts_with("[channels." + std::string(row.name) + "]\n")) << row.name;
    EXPECT_GE(row.setup_steps.size(), 2u) << row.name;
    bool required_env = false;
    for (const auto& f : row.fields) {
      if (f.field_type == FieldType::Secret) {
        EXPECT_FALSE(f.env_var.empty()) << row.name << "." << f.key;
      }
      if (!f.env_var.empty()) {
        EXPECT_TRUE(f.key.ends_with("_env")) << row.name << "." << f.key;
      }
      required_env = required_env || (f.required && !f.env_var.empty());
    }
    if (!required_env) without_required_secret.push_back(row.name);
  }
  EXPECT_EQ(without_required_secret, (std::vector<std::string_view>{"whatsapp", "signal", "irc", "ntfy", "mumble"}))
      << "the webhook starts nothing without its secret, so the form requires it";
  EXPECT_FALSE(find_channel("mqtt"));
  EXPECT_FALSE(find_channel("Telegram"));

  types::ChannelsConfig channels;
  channels.wecom.emplace();
  channels.wecom->token = base::SecretText("inline-token");
  channels.telegram.emplace();
  channels.telegram->allowed_users = {"1", "2"};
  channels.mqtt.emplace();
  EXPECT_FALSE(is_channel_configured(channels, "mqtt"));
  EXPECT_FALSE(channel_config_values(channels, "mqtt"));
  EXPECT_TRUE(is_channel_configured(channels, "wecom"));

  const auto* wecom = find_channel("wecom");
  const auto values = channel_config_values(channels, "wecom");
  for (const auto& f : wecom->fields)
    if (f.key == "token") {
      Json j = build_field_json(f, values);
      EXPECT_EQ(j["has_value"], true);
      EXPECT_FALSE(j.contains("value")) << j.dump();
      EXPECT_EQ(j.dump().find("inline-token"), std::string::npos);
    }
  const auto* telegram = find_channel("telegram");
  for (const auto& f : telegram->fields)
    if (f.key == "allowed_users") {
      EXPECT_EQ(build_field_json(f, channel_config_values(channels, "telegram"))["value"], "1, 2");
    }
}

TEST(CommsRecords, AuditEntriesAndLevels) {
  types::AgentEntry agent;
  agent.id = types::AgentId::generate();
  agent.name = "helper";
  const std::vector<types::AgentEntry> agents = {agent};
  auto entry = [](std::string id, runtime::audit::AuditAction action, std::string detail, std::string outcome) {
    runtime::audit::AuditEntry e;
    e.seq = 7;
    e.timestamp = "2026-01-01T00:00:00Z";
    e.agent_id = std::move(id);
    e.action = action;
    e.detail = std::move(detail);
    e.outcome = std::move(outcome);
    return e;
  };
  using A = runtime::audit::AuditAction;
  struct Case {
    runtime::audit::AuditEntry e;
    std::string detail;
    std::string source_name;
  };
  const std::vector<Case> cases = {
      {entry(agent.id.to_string(), A::AgentMessage, "tokens_in=10, tokens_out=20", "ok"), "10 in / 20 out tokens",
       "helper"},
      {entry("system", A::AgentMessage, "tokens_in=10", "ok"), "10 in / ? out tokens", "system"},
      {entry("", A::AgentMessage, "hello", "failed"), "hello — failed", "system"},
      {entry("0123456789abcdefXYZ", A::AgentKill, "gone", "ok"), "Agent killed: gone", "0123456789ab"},
      {entry("x", A::AgentSpawn, "born", "ok"), "Agent spawned: born", "x"},
  };
  for (const auto& c : cases) {
    auto r = routes::audit_to_comms_event(c.e, agents);
    ASSERT_TRUE(r) << c.detail;
    EXPECT_EQ(r->detail, c.detail);
    EXPECT_EQ(r->source_name, c.source_name);
    EXPECT_EQ(r->id, "audit-7");
  }
  EXPECT_FALSE(routes::audit_to_comms_event(entry("x", A::ToolInvoke, "", "ok"), agents));

  EXPECT_EQ(routes::classify_audit_level("CronJobFailure"), "error");
  EXPECT_EQ(routes::classify_audit_level("AgentKill"), "warn");
  EXPECT_EQ(routes::classify_audit_level("AgentSpawn"), "info");
  EXPECT_EQ(routes::classify_audit_level("ERROR then WARN"), "error");
}

// A kernel booted on a temporary data home, its operations run on a small io_context.
class KernelBridge : public ::testing::Test {
 protected:
  std::shared_ptr<kernel::DuskwellKernel> boot(std::vector<types::UserConfig> users = {}) {
    types::KernelConfig c = types::KernelConfig::defaults();
    for (const char* local : {"ollama", "vllm", "lmstudio", "lemonade", "plixlang"})
      c.provider_urls[local] = "http://127.0.0.1:1";
    c.marrowix_workspace.run_export_on_startup = false;
    c.users = std::move(users);
    auto booted = kernel::DuskwellKernel::boot_with_config(std::move(c));
    if (!booted) {
      ADD_FAILURE() << booted.error().to_string();
      return nullptr;
    }
    std::shared_ptr<kernel::DuskwellKernel> k = std::move(*booted);
    k->set_self_handle(k);
    return k;
  }
  // Runs the task on the fixture's io_context thread and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return kestovan::test::run_on(io_, std::move(task));
  }
  ~KernelBridge() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  kestovan::test::TempHome home_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
};

TEST_F(KernelBridge, SkillAndHandListingsReadTheKernelsTables) {
  auto k = boot();
  ASSERT_TRUE(k);
  KernelBridgeAdapter a(k, {});
  const std::string skills = run(a.list_skills_text());
  const auto installed = k->installed_skills();
  ASSERT_FALSE(installed.empty());  // the built-in skills
  EXPECT_TRUE(skills.starts_with(fmt::format("Installed skills ({}):\n", installed.size()))) << skills;
  const auto& first = installed.front();
  EXPECT_NE(skills.find(fmt::format("  {} — {} (", first.name, first.description)), std::string::npos) << skills;
  EXPECT_NE(skills.find("PromptOnly, 0 tool(s))"), std::string::npos) << skills;

  // Hands whose programs are missing need setup; hands without requirements are ready.
  const std::string hands = run(a.list_hands_text());
  EXPECT_TRUE(hands.starts_with("Available hands (")) << hands;
  for (const auto& def : k->services().hands->list_definitions()) {
    auto checked = k->services().hands->check_requirements(def.id);
    ASSERT_TRUE(checked);
    const bool ready = std::all_of(checked->begin(), checked->end(), [](const auto& r) { return r.second; });
    EXPECT_NE(hands.find(fmt::format("{} — {} [{}]", def.name, def.description, ready ? "Ready" : "Setup needed")),
              std::string::npos)
        << def.id << "\n" << hands;
  }
}

TEST_F(KernelBridge, WithoutUsersAnyoneChatsButNothingChangesTheSystem) {
  auto k = boot();
  ASSERT_TRUE(k);
  KernelBridgeAdapter a(k, {});
  EXPECT_TRUE(run(a.authorize_channel_user("webhook", "anyone", "chat")).has_value());
  EXPECT_TRUE(run(a.authorize_channel_user("webhook", "anyone", "something-else")).has_value());
  for (const char* action : {"spawn", "kill", "install_skill", "configure", "dm_allowed"})
    EXPECT_FALSE(run(a.authorize_channel_user("webhook", "anyone", action)).has_value()) << action;
}

TEST_F(KernelBridge, WithUsersOnlyKnownPeopleGetIn) {
  types::UserConfig alice;
  alice.name = "alice";
  alice.role = "user";
  alice.channel_bindings["webhook"] = "u1";
  auto k = boot({alice});
  ASSERT_TRUE(k);
  KernelBridgeAdapter a(k, {});
  EXPECT_TRUE(run(a.authorize_channel_user("webhook", "u1", "chat")).has_value());
  EXPECT_TRUE(run(a.authorize_channel_user("webhook", "u1", "dm_allowed")).has_value());
  EXPECT_TRUE(run(a.authorize_channel_user("webhook", "u1", "KILL")).has_value()) << "an unknown word is chat";
  auto stranger = run(a.authorize_channel_user("webhook", "u2", "chat"));
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error(), "Unrecognized user. Contact an admin to get access.");
  EXPECT_FALSE(run(a.authorize_channel_user("webhook", "u1", "configure")).has_value()) << "a user is not an admin";
}

TEST_F(KernelBridge, SpawningByNameStaysInsideTheAgentsFolder) {
  auto k = boot();
  ASSERT_TRUE(k);
  KernelBridgeAdapter a(k, {});
  for (const char* name : {"..", ".", "a/b", "../agents", ""}) {
    auto r = run(a.spawn_agent_by_name(name));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().starts_with("Manifest not found: ")) << r.error();
  }
  const fs::path dir = k->config().home_dir / "agents" / "broken";
  fs::create_directories(dir);
  std::ofstream(dir / "agent.toml") << "name = [unclosed\n";
  auto broken = run(a.spawn_agent_by_name("broken"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("Invalid manifest TOML: ")) << broken.error();
}

TEST_F(KernelBridge, ADeliveryIsRecordedAndTheLastGoodTargetRemembered) {
  auto k = boot();
  ASSERT_TRUE(k);
  KernelBridgeAdapter a(k, {});
  const auto agent = k->registry().list().at(0).id;
  run(a.record_delivery(agent, "webhook", "r1", true, std::nullopt, std::nullopt));
  run(a.record_delivery(agent, "webhook", "r2", false, std::nullopt, std::nullopt));
  auto stored = k->memory()->structured().get(agent, "delivery.last_channel");
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ(**stored, (Json{{"channel", "webhook"}, {"recipient", "r1"}}));
  auto receipts = k->services().deliveries->get_receipts(agent, 10);
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(run(a.set_thinking(agent, true)).value(),
            "Extended thinking enabled. (This will take effect when supported by the model.)");
  auto unknown = run(a.set_model(types::AgentId::generate(), ""));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Agent not found");
}

TEST_F(KernelBridge, AReloadFollowsTheFileAndTheKernelsAdapterTableFollowsTheBridge) {
  auto k = boot();
  ASSERT_TRUE(k);
  auto state = std::make_shared<AppState>(make_api_kernel(k), SocketAddress{}, k->config());
  state->channel_bridge = std::make_shared<ChannelBridgeSlot>();
  const fs::path config = k->config().home_dir / "config.toml";
  std::ofstream(k->config().home_dir / "secrets.env") << "BRIDGE_TEST_HOOK_SECRET = 'hook-secret'\n";
  std::ofstream(config) << "[channels.webhook]\nsecret_env = \"BRIDGE_TEST_HOOK_SECRET\"\nlisten_port = 0\n"
                           "callback_url = \"http://127.0.0.1:1/cb\"\n";

  auto started = run(reload_channels_from_disk(state));
  EXPECT_EQ(started.started, std::vector<std::string>{"webhook"});
  EXPECT_TRUE(started.failures.empty());
  EXPECT_TRUE(state->channels_config.get().webhook.has_value());
  EXPECT_TRUE(k->services().channel_adapters->get("webhook")) << "the channel tools find it";

  // A file that cannot be read keeps the bridge running, and says why.
  std::ofstream(config) << "[channels.webhook\n";
  auto kept = run(reload_channels_from_disk(state));
  EXPECT_EQ(kept.started, std::vector<std::string>{"webhook"});
  ASSERT_EQ(kept.failures.size(), 1u);
  EXPECT_EQ(kept.failures[0].channel, "config.toml");
  EXPECT_TRUE(k->services().channel_adapters->get("webhook"));

  std::ofstream(config) << "\n";
  auto gone = run(reload_channels_from_disk(state));
  EXPECT_TRUE(gone.started.empty());
  EXPECT_FALSE(state->channels_config.get().webhook.has_value());
  EXPECT_FALSE(k->services().channel_adapters->get("webhook"));
  run(stop_channel_bridge(state));
}

}  // namespace
}  // namespace kestovan::api

namespace kestovan::api {
namespace {

using TP = kernel::TriggerPattern;

TEST(BridgeTexts, TriggerPatternWordsAreReadExactly) {
  struct Case {
    std::string text;
    std::optional<std::string> debug;  // none: refused
  };
  const std::vector<Case> cases = {
      {"lifecycle", "Lifecycle"},
      {"LIFECYCLE", std::nullopt},
      {"spawned:", "AgentSpawned {name_pattern: \"\"}"},
      {"spawned:coder", "AgentSpawned {name_pattern: \"coder\"}"},
      {"spawned", std::nullopt},
      {"terminated", "AgentTerminated"},
      {"system", "System"},
      {"system:Quota", "SystemKeyword {keyword: \"Quota\"}"},
      {"memory", "MemoryUpdate"},
      {"memory:notes.*", "MemoryKeyPattern {key_pattern: \"notes.*\"}"},
      {"all", "All"},
      {"match:", "ContentMatch {substring: \"\"}"},
      {"match:deploy now", "ContentMatch {substring: \"deploy now\"}"},
      {"orch_trace", "OrchestrationTrace {event_types: [], trace_id_substring: null, orchestrator_id: null}"},
      {"orchestration_trace", "OrchestrationTrace {event_types: [], trace_id_substring: null, orchestrator_id: null}"},
      {"orch_trace: a , types= x | y |, trace = t1, orchestrator=not-an-id, colour=red,,",
       "OrchestrationTrace {event_types: [\"x\",\"y\"], trace_id_substring: \"t1\", orchestrator_id: null}"},
      {"orchestration_trace:step_started,trace_id=abc",
       "OrchestrationTrace {event_types: [\"step_started\"], trace_id_substring: \"abc\", orchestrator_id: null}"},
      {"orch_trace:orchestrator=123e4567-e89b-42d3-a456-426614174000",
       "OrchestrationTrace {event_types: [], trace_id_substring: null, orchestrator_id: "
       "\"123e4567-e89b-42d3-a456-426614174000\"}"},
      {"sometimes", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_chat_trigger_pattern(c.text);
    ASSERT_EQ(parsed.has_value(), c.debug.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->debug_text(), *c.debug) << c.text;
    }
  }
}

}  // namespace

TEST_F(KernelBridge, TriggersAreListedCreatedAndDeletedByIdPrefix) {
  auto k = boot();
  ASSERT_TRUE(k);
  KernelBridgeAdapter a(k, {});
  const auto agent = k->registry().list().at(0);
  EXPECT_EQ(run(a.list_triggers_text()), "No triggers configured.");
  EXPECT_EQ(run(a.create_trigger_text("nobody", "all", "x")), "Agent 'nobody' not found.");
  EXPECT_EQ(run(a.create_trigger_text(agent.name, "Lifecycle", "x")),
            "Unknown pattern 'Lifecycle'. Valid: lifecycle, spawned:<name>, terminated, system, system:<keyword>, "
            "memory, memory:<key>, match:<text>, all");

  const std::string long_prompt = "ééééééééééééééééééééééééééééééééééééééééééé tail";  // 43 two-byte letters
  auto created = run(a.create_trigger_text(agent.name, "spawned:coder", long_prompt));
  ASSERT_TRUE(created.starts_with("Trigger created [")) << created;
  EXPECT_TRUE(created.ends_with("] for agent '" + agent.name + "'.")) << created;
  auto all = k->services().triggers->list_all_triggers();
  ASSERT_EQ(all.size(), 1u);
  const std::string first = all[0].id.to_string();
  EXPECT_EQ(created, fmt::format("Trigger created [{}] for agent '{}'.", first.substr(0, 8), agent.name));
  EXPECT_EQ(all[0].max_fires, 0u);
  EXPECT_TRUE(all[0].enabled);

  // A trigger of an agent that is no longer registered shows the agent's id.
  const auto gone = types::AgentId::generate();
  ASSERT_TRUE(k->services().triggers->register_pattern(gone, TP{TP::All{}}, "short", 0));
  all = k->services().triggers->list_all_triggers();
  ASSERT_EQ(all.size(), 2u);
  const std::string second = all[1].id.to_string();
  EXPECT_EQ(run(a.list_triggers_text()),
            fmt::format("Triggers (2):\n"
                        "  [{}] {} -> {} (AgentSpawned {{name_pattern: \"coder\"}}) fires:0 [on]\n"
                        "  [{}] {} -> short (All) fires:0 [on]\n",
                        first.substr(0, 8), agent.name, std::string(long_prompt.substr(0, 80)), second.substr(0, 8),
                        gone.to_string()));

  EXPECT_EQ(run(a.delete_trigger_text("")), "2 triggers match ''. Be more specific.");
  EXPECT_EQ(run(a.delete_trigger_text("zz")), "No trigger found matching 'zz'.");
  EXPECT_EQ(run(a.delete_trigger_text(first.substr(0, 8))),
            fmt::format("Trigger [{}] removed.", first.substr(0, 8)));
  ASSERT_EQ(k->services().triggers->list_all_triggers().size(), 1u);
  EXPECT_EQ(k->services().triggers->list_all_triggers()[0].id.to_string(), second);
}

TEST_F(KernelBridge, SchedulesAreAddedListedRunAndRemoved) {
  auto k = boot();
  ASSERT_TRUE(k);
  KernelBridgeAdapter a(k, {});
  const auto agent = k->registry().list().at(0);
  EXPECT_EQ(run(a.list_schedules_text()), "No scheduled jobs.");
  EXPECT_EQ(run(a.manage_schedule_text("list", {})), "Unknown schedule action. Use: add, del, run");
  EXPECT_EQ(run(a.manage_schedule_text("add", {agent.name, "0", "9", "*", "*", "*"})),
            "Usage: /schedule add <agent> <min> <hour> <dom> <month> <dow> <message>");
  EXPECT_EQ(run(a.manage_schedule_text("add", {"nobody", "0", "9", "*", "*", "*", "hi"})), "Agent 'nobody' not found.");
  EXPECT_EQ(run(a.manage_schedule_text("del", {})), "Usage: /schedule del <id-prefix>");
  EXPECT_EQ(run(a.manage_schedule_text("run", {})), "Usage: /schedule run <id-prefix>");
  // The store's checks refuse a message past the agent-turn limit.
  auto refused = run(a.manage_schedule_text(
      "add", {agent.name, "0", "9", "*", "*", "*", std::string(types::CronJob::kMaxAgentTurnChars + 1, 'x')}));
  EXPECT_TRUE(refused.starts_with("Failed to create job: ")) << refused;

  auto added = run(a.manage_schedule_text("add", {agent.name, "30", "9", "*", "*", "1-5", "morning", "report"}));
  auto jobs = k->services().cron->list_all_jobs();
  ASSERT_EQ(jobs.size(), 1u) << added;
  const auto& job = jobs[0];
  const std::string id = job.id.to_string().substr(0, 8);
  EXPECT_EQ(added, fmt::format("Job [{}] created: '30 9 * * 1-5' -> {}: \"morning report\"", id, agent.name));
  EXPECT_EQ(job.name, "chat-" + agent.name);
  EXPECT_TRUE(job.next_run.has_value());
  ASSERT_TRUE(std::holds_alternative<types::CronActionAlternatives::AgentTurn>(job.action.value));
  EXPECT_EQ(std::get<types::CronActionAlternatives::AgentTurn>(job.action.value).message, "morning report");

  // A one-time job of an unregistered agent, already run once.
  types::CronJob once;
  once.id = types::CronJobId::generate();
  once.agent_id = types::AgentId::generate();
  once.name = "once";
  once.enabled = false;
  const auto tomorrow = base::Timestamp::from_unix_seconds(base::Timestamp::now().unix_seconds() + 86400);
  const std::string tomorrow_text =
      fmt::format("{:%Y-%m-%d %H:%M}", fmt::gmtime(static_cast<std::time_t>(tomorrow.unix_seconds())));
  once.schedule = types::CronSchedule(types::CronScheduleAlternatives::At{tomorrow});
  once.action = types::CronAction(types::CronActionAlternatives::SystemEvent{"ping"});
  once.delivery = types::CronDelivery(types::CronDeliveryAlternatives::None{});
  once.created_at = base::Timestamp::now();
  auto once_id = k->services().cron->add_built_job(once, true);
  ASSERT_TRUE(once_id) << once_id.error();
  types::CronJob every = once;
  every.id = types::CronJobId::generate();
  every.agent_id = agent.id;
  every.name = "tick";
  every.enabled = true;
  every.schedule = types::CronSchedule(types::CronScheduleAlternatives::Every{90});
  ASSERT_TRUE(k->services().cron->add_built_job(every, false));
  {
    auto store = k->services().cron->store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->try_claim_for_run(every.id));
    store->record_success(every.id);
  }

  const auto listed = run(a.list_schedules_text());
  EXPECT_TRUE(listed.starts_with("Cron jobs (3):\n")) << listed;
  EXPECT_NE(listed.find(fmt::format("  [{}] chat-{} — 30 9 * * 1-5 ({}) last:never [on]\n", id, agent.name,
                                    agent.name)),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find(fmt::format("  [{}] once — at {} ({}) last:never [off]\n", once_id->to_string().substr(0, 8),
                                    tomorrow_text, once.agent_id.to_string())),
            std::string::npos)
      << listed;
  const auto tick_line = listed.find(fmt::format("  [{}] tick — every 90s ({}) last:", every.id.to_string().substr(0, 8),
                                                 agent.name));
  ASSERT_NE(tick_line, std::string::npos) << listed;
  const std::string tick = listed.substr(tick_line, listed.find('\n', tick_line) - tick_line);
  EXPECT_EQ(tick.find("never"), std::string::npos) << "a job that ran shows when: " << tick;
  EXPECT_TRUE(tick.ends_with(" [on]")) << tick;

  EXPECT_EQ(run(a.manage_schedule_text("run", {"zzzz"})), "No job found matching 'zzzz'.");
  EXPECT_EQ(run(a.manage_schedule_text("del", {""})), "3 jobs match ''. Be more specific.");
  EXPECT_EQ(run(a.manage_schedule_text("run", {every.id.to_string(), "ignored"})),
            fmt::format("Job [{}] ran:\nsystem event published", every.id.to_string().substr(0, 8)));
  EXPECT_EQ(run(a.manage_schedule_text("del", {job.id.to_string()})),
            fmt::format("Job [{}] 'chat-{}' removed.", id, agent.name));
  EXPECT_EQ(k->services().cron->list_all_jobs().size(), 2u);
  EXPECT_EQ(run(a.manage_schedule_text("del", {job.id.to_string()})),
            fmt::format("No job found matching '{}'.", job.id.to_string()));
}

}  // namespace kestovan::api
