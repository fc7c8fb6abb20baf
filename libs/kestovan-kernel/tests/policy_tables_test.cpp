// Users and roles, auto-reply, capability grants, telemetry bands, supervisor and the
// kernel error: small services checked as tables.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kestovan/base/file.hpp"
#include "kestovan/kernel/auth.hpp"
#include "kestovan/kernel/auto_reply.hpp"
#include "kestovan/kernel/capabilities.hpp"
#include "kestovan/kernel/error.hpp"
#include "kestovan/kernel/product_telemetry_jsonl.hpp"
#include "kestovan/kernel/supervisor.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
namespace ptj = product_telemetry_jsonl;
using types::AgentId;

types::UserConfig user(std::string name, std::string role, std::map<std::string, std::string> bindings = {}) {
  types::UserConfig u;
  u.name = std::move(name);
  u.role = std::move(role);
  u.channel_bindings = std::move(bindings);
  return u;
}

TEST(UsersAndRoles, RoleTextsParseAndUnknownOnesBecomeViewers) {
  const std::pair<const char*, UserRole> cases[] = {
      {"owner", UserRole::Owner},   {"OWNER", UserRole::Owner},      {"Admin", UserRole::Admin},
      {"viewer", UserRole::Viewer}, {"user", UserRole::User},        {"", UserRole::User},
      {"admni", UserRole::Viewer},  {"superuser", UserRole::Viewer}, {" admin", UserRole::Viewer}};
  std::vector<types::UserConfig> users;
  for (const auto& [text, role] : cases) users.push_back(user(std::string("u-") + text, text, {{"chat", text}}));
  types::UserConfig absent;
  absent.name = "absent";  // no role key: the record's default
  absent.channel_bindings = {{"chat", "absent"}};
  users.push_back(absent);

  test::LogCapture log("kernel");
  AuthManager auth(users);
  EXPECT_EQ(auth.user_count(), users.size());
  for (const auto& [text, role] : cases) {
    SCOPED_TRACE(text);
    auto id = auth.identify("chat", text);
    ASSERT_TRUE(id);
    EXPECT_EQ(auth.user(*id)->role, role);
  }
  EXPECT_EQ(auth.user(*auth.identify("chat", "absent"))->role, UserRole::User);
  EXPECT_TRUE(log.has("warning Unknown user role, treating as viewer user=u-admni role=\"admni\""));
  EXPECT_EQ(log.count("warning Unknown user role"), 3u);
  EXPECT_TRUE(log.has("info Registered user user=u-OWNER role=owner bindings=1"));
}

TEST(UsersAndRoles, ActionsNeedTheirRank) {
  AuthManager auth({user("vic", "viewer", {{"tg", "1"}}), user("ann", "admin", {{"tg", "2"}}),
                    user("olga", "owner", {{"tg", "3"}}), user("uwe", "user", {{"tg", "4"}})});
  const auto vic = *auth.identify("tg", "1");
  const auto ann = *auth.identify("tg", "2");
  const auto olga = *auth.identify("tg", "3");
  const auto uwe = *auth.identify("tg", "4");
  using A = AuthAction;
  const A all[] = {A::ChatWithAgent, A::SpawnAgent,   A::KillAgent, A::InstallSkill,
                   A::ViewConfig,    A::ModifyConfig, A::ViewUsage, A::ManageUsers};
  for (A a : all) {
    SCOPED_TRACE(to_string(a));
    EXPECT_TRUE(auth.authorize(olga, a));
    EXPECT_EQ(auth.authorize(ann, a).has_value(), a != A::ModifyConfig && a != A::ManageUsers);
    EXPECT_EQ(auth.authorize(uwe, a).has_value(), a == A::ChatWithAgent || a == A::ViewConfig);
    EXPECT_FALSE(auth.authorize(vic, a));
  }
  EXPECT_EQ(auth.authorize(vic, A::ChatWithAgent).error().to_string(),
            "Auth denied: User 'vic' (role: viewer) lacks permission for ChatWithAgent (requires: user)");
  EXPECT_EQ(auth.authorize(types::UserId::generate(), A::ViewConfig).error().to_string(), "Auth denied: Unknown user");
  EXPECT_FALSE(auth.identify("tg", "99"));
  EXPECT_FALSE(auth.identify("other", "1"));
  EXPECT_EQ(AuthManager({}).user_count(), 0u);
}

TEST(UsersAndRoles, ALaterBindingOfTheSameIdentityWins) {
  AuthManager auth({user("first", "owner", {{"tg", "7"}}), user("second", "viewer", {{"tg", "7"}})});
  EXPECT_EQ(auth.user(*auth.identify("tg", "7"))->name, "second");
}

TEST(AutoReply, PatternsSuppressInAnyLetterCase) {
  const AgentId agent = AgentId::generate();
  struct Case {
    bool enabled;
    std::vector<std::string> patterns;
    const char* message;
    bool replies;
  };
  const Case cases[] = {
      {false, {}, "hello", false},
      {true, {}, "hello", true},
      {true, {"Do Not Reply"}, "please do not reply here", false},
      {true, {"Do Not Reply"}, "PLEASE DO NOT REPLY", false},
      {true, {"ÄRGER"}, "kein ärger bitte", false},  // Unicode lower-casing
      {true, {"/stop"}, "keep going", true},
      {true, {""}, "anything", false},  // an empty pattern matches every message
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    types::AutoReplyConfig config;
    config.enabled = c.enabled;
    config.suppress_patterns = c.patterns;
    AutoReplyEngine engine(config);
    EXPECT_EQ(engine.should_reply(c.message, "bridge", agent).has_value(), c.replies);
  }
  types::AutoReplyConfig zero;
  zero.max_concurrent = 0;
  EXPECT_EQ(AutoReplyEngine(zero).permits(), 1u);
}

TEST(Capabilities, AGrantReplacesAndRevokeRemoves) {
  CapabilityManager caps;
  const AgentId a = AgentId::generate();
  caps.revoke_all(a);  // never granted: nothing happens
  caps.grant(a, {types::Capability::ToolInvoke("web_fetch")});
  caps.grant(a, {types::Capability::ShellExec("*"), types::Capability::AgentSpawn()});
  EXPECT_EQ(caps.granted(a),
            (std::vector<types::Capability>{types::Capability::ShellExec("*"), types::Capability::AgentSpawn()}));
  caps.revoke_all(a);
  EXPECT_FALSE(caps.granted(a));
}

TEST(ProductTelemetry, BandsKeepValuesCoarse) {
  const std::pair<const char*, const char*> providers[] = {{"OpenRouter/anthropic", "openrouter"},
                                                           {"ChatGPT", "openai"},
                                                           {"claude-code", "anthropic"},
                                                           {"ollama", "local_http"},
                                                           {"ollama-cloud", "other"},
                                                           {"lmstudio-local", "local_http"},
                                                           {"vllm", "local_http"},
                                                           {"Gemini", "google"},
                                                           {"", "unset"},
                                                           {" ", "other"}};
  for (const auto& [in, out] : providers) EXPECT_EQ(ptj::provider_kind_band(in), out) << in;

  const std::pair<const char*, const char*> paths[] = {{"C:\\Users\\x\\plix-library\\demo\\a.plix", "plix_library"},
                                                       {"plix-library/agents/x.plix", "workspaces_or_agents"},
                                                       {"agents/x.lang", "workspaces_or_agents"},
                                                       {"/home/u/plix-library", "plix_library"},
                                                       {"plix-library/x.plix", "plix_library"},
                                                       {"/tmp/x", "other"}};
  for (const auto& [in, out] : paths) EXPECT_EQ(ptj::plix_path_scope_band(in), out) << in;

  const std::pair<const char*, const char*> exts[] = {
      {"A.PLIX", "plix"}, {".plix", "plix"}, {"plix", "other"}, {"x.lang", "lang"}, {"x.txt", "other"}};
  for (const auto& [in, out] : exts) EXPECT_EQ(ptj::plix_source_ext_band(in), out) << in;

  const std::pair<std::uint64_t, const char*> counts[] = {{0, "0"},    {1, "1"},     {2, "2_5"},     {5, "2_5"},
                                                          {6, "6_20"}, {20, "6_20"}, {21, "21_plus"}};
  for (const auto& [n, band] : counts) EXPECT_EQ(ptj::count_band(n), band) << n;
}

TEST(ProductTelemetry, LinesCarryTheDayAndBadNamesWriteNothing) {
  test::TempDir home;
  ptj::append_jsonl(home.path(), "x.jsonl", nlohmann::json{{"b", "2"}, {"a", "1"}});
  ptj::append_jsonl(home.path(), "x.jsonl", nlohmann::json{{"day", "2001-01-01"}});
  ptj::append_jsonl(home.path(), "x.jsonl", nlohmann::json::array({1, 2}));
  EXPECT_EQ(base::read_file(home.path() / "product_telemetry" / "x.jsonl").value(),
            "{\"a\":\"1\",\"b\":\"2\",\"day\":\"" + ptj::utc_day_label() + "\"}\n{\"day\":\"2001-01-01\"}\n[1,2]\n");

  test::TempDir empty;
  for (const char* bad : {"../escape.jsonl", "a b.jsonl", "\u00e4.jsonl", "sub/x.jsonl"})
    ptj::append_jsonl(empty.path(), bad, nlohmann::json::object());
  EXPECT_FALSE(fs::exists(empty.path() / "product_telemetry"));
  ptj::append_jsonl(empty.path(), "..", nlohmann::json::object());  // passes the check, fails silently
  EXPECT_TRUE(fs::is_directory(empty.path() / "product_telemetry"));

  const std::string label = ptj::utc_day_label();
  ASSERT_EQ(label.size(), 10u);
  EXPECT_EQ(label[4], '-');
  EXPECT_EQ(label[7], '-');
}

TEST(Supervisor, PanicsAreCountedAndShutdownReachesEveryReceiver) {
  Supervisor supervisor;
  test::LogCapture log("kernel");
  for (int i = 0; i < 3; ++i) supervisor.record_panic();
  EXPECT_EQ(supervisor.panic_count(), 3u);
  EXPECT_EQ(log.lines().back(), "warning Agent panic recorded total_panics=3");

  auto early = supervisor.subscribe();
  EXPECT_FALSE(early.borrow());
  std::thread([&] { supervisor.shutdown(); }).join();
  EXPECT_TRUE(test::run(early.wait_for([](bool stop) { return stop; })));
  EXPECT_TRUE(supervisor.subscribe().borrow());  // made after shutdown: true at once
  EXPECT_TRUE(supervisor.is_shutting_down());
  EXPECT_TRUE(log.has("info Supervisor: initiating graceful shutdown"));

  const AgentId a = AgentId::generate();
  supervisor.record_restart(a);
  supervisor.record_restart(a);
  EXPECT_EQ(supervisor.restarts_of(a), 2u);
  EXPECT_EQ(supervisor.restart_count(), 2u);
}

TEST(KernelErrorDisplay, SharedErrorsPassThroughAndBootFailuresHaveTheirOwnText) {
  const AgentId a = AgentId::generate();
  const KernelError not_found = types::DuskwellError::AgentNotFound(a.to_string());
  EXPECT_EQ(not_found.to_string(), "Agent not found: " + a.to_string());
  EXPECT_TRUE(not_found.debug_string().starts_with("Duskwell("));
  const KernelError boot = KernelError::boot_failed("no database");
  EXPECT_EQ(boot.to_string(), "Boot failed: no database");
  EXPECT_EQ(boot.debug_string(), "BootFailed(\"no database\")");
  EXPECT_FALSE(boot.source());
  const KernelError io = types::DuskwellError::Io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.source(), std::make_error_code(std::errc::permission_denied));
}

}  // namespace
}  // namespace kestovan::kernel
