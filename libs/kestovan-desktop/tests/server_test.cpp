// The embedded server as start-up runs it: environment files, the fixed loopback listener,
// the desktop's first-start defaults and an orderly stop.

#include "kestovan/desktop/server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "blocking_http.hpp"
#include "desktop_fixture.hpp"
#include "kestovan/api/server/kernel_adapter.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/desktop/notify.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/kernel_services.hpp"
#include "kestovan/types/event.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

TEST(EnvFiles, LineFormat) {
  const auto pairs = parse_env_file(
      "  KEY  =  value  \r\n"
      "QUOTED=\"two words\"\n"
      "SINGLE='x'\n"
      "EMPTY=\"\"\n"
      "MIXED=\"a'\n"
      "EQ=a=b\n"
      "=nokey\n"
      "# COMMENT=1\n"
      "no equals here\n"
      "export X=1\n"
      "KEY=second\n");
  const std::map<std::string, std::string, std::less<>> expected = {
      {"KEY", "value"},  {"QUOTED", "two words"}, {"SINGLE", "x"},  {"EMPTY", ""},
      {"MIXED", "\"a'"}, {"EQ", "a=b"},           {"export X", "1"}};
  EXPECT_EQ(pairs, expected);
}

TEST(EnvFiles, ProcessWinsThenDotEnvThenSecrets) {
  kestovan::test::TempDir dir;
  std::ofstream(dir / ".env") << "DESK_T_A=dotenv\nDESK_T_C=dotenv\n";
  std::ofstream(dir / "secrets.env") << "DESK_T_A=secrets\nDESK_T_B=secrets\n";
  kestovan::test::EnvGuard c("DESK_T_C", "process");
  const auto pairs = load_home_env_files(dir.path());
  const std::map<std::string, std::string, std::less<>> expected = {{"DESK_T_A", "dotenv"}, {"DESK_T_B", "secrets"}};
  EXPECT_EQ(pairs, expected);
}

class EmbeddedServer : public kestovan::test::TempHomeTest {};

TEST_F(EmbeddedServer, ListensOnLoopbackWhateverDuskwellListenSaysAndKeepsEnvFilesOutOfTheEnvironment) {
  fs::create_directories(temp_home.data_home());
  std::ofstream(temp_home.data_home() / ".env") << "DESK_SECRET_ONE=from-dotenv\n";
  std::ofstream(temp_home.data_home() / "secrets.env") << "DESK_SECRET_ONE=from-secrets\nDESK_SECRET_TWO=two\n";
  kestovan::test::EnvGuard listen("DUSKWELL_LISTEN", "0.0.0.0:4545");
  kestovan::test::EnvGuard updater("KESTOVAN_SIDECAR_AUTO_UPDATE", "0");
  kestovan::test::EnvGuard sidecar("KESTOVAN_DESKTOP_USE_SIDECAR", std::nullopt);

  int marks = 0;
  ServerSettings settings;
  settings.mark_clean_shutdown = [&](const fs::path& home) {
    EXPECT_EQ(home, temp_home.data_home());
    ++marks;
  };
  auto server = start_server(settings);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(server->kernel());
  EXPECT_NE(server->port(), 0);
  EXPECT_NE(server->port(), 4545);
  EXPECT_EQ(server->kernel()->config().api_listen, "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_STREQ(std::getenv("DUSKWELL_LISTEN"), "0.0.0.0:4545");
  // First start without config.toml: the desktop's bundled model settings.
  ASSERT_EQ(server->kernel()->config().fallback_providers.size(), 1u);
  EXPECT_EQ(server->kernel()->config().fallback_providers[0].provider, "openrouter");
  // The files' pairs reach the kernel's credentials, never the process environment.
  EXPECT_EQ(server->kernel()->resolve_credential("DESK_SECRET_ONE"), "from-dotenv");
  EXPECT_EQ(server->kernel()->resolve_credential("DESK_SECRET_TWO"), "two");
  EXPECT_EQ(std::getenv("DESK_SECRET_ONE"), nullptr);

  auto client = base::HttpClient::create({});
  ASSERT_TRUE(client);
  auto health = blocking_send(
      *client, base::HttpRequest::get("http://127.0.0.1:" + std::to_string(server->port()) + "/api/health"));
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);

  server->shutdown();
  EXPECT_TRUE(server->ended_cleanly());
  EXPECT_EQ(marks, 1);
  auto after = blocking_send(
      *client, base::HttpRequest::get("http://127.0.0.1:" + std::to_string(server->port()) + "/api/health"));
  EXPECT_FALSE(after);

  // A later start with a config.toml, even one that does not parse, keeps its own settings.
  std::ofstream(temp_home.data_home() / "config.toml") << "this is [not toml";
  auto again = start_server(settings);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->kernel()->config().fallback_providers.empty());
  again->shutdown();
  EXPECT_EQ(marks, 2);
}

}  // namespace
}  // namespace kestovan::desktop

namespace kestovan::desktop {
namespace {

// The running kernel's audit entries of the update commands, oldest first. The kernel's own
// trail is read rather than replaced: its threads use it while the server runs.
std::vector<runtime::audit::AuditEntry> update_audit_entries(const ServerHandle& server) {
  std::vector<runtime::audit::AuditEntry> out;
  for (auto& e : server.kernel()->services().audit->recent(std::numeric_limits<std::size_t>::max()))
    if (e.action == kernel::AuditAction::UpdateCheck || e.action == kernel::AuditAction::UpdateInstall)
      out.push_back(std::move(e));
  return out;
}

TEST_F(EmbeddedServer, UpdateCommandsAuditAndKernelEventsBecomeNotifications) {
  kestovan::test::EnvGuard updater("KESTOVAN_SIDECAR_AUTO_UPDATE", "0");
  kestovan::test::EnvGuard sidecar("KESTOVAN_DESKTOP_USE_SIDECAR", std::nullopt);
  auto server = start_server();
  ASSERT_TRUE(server) << server.error();
  {
    kestovan::test::TempDir dir;
    test::HeadlessDesktop d(dir.path(), server->port());
    d.manage(KernelState{std::chrono::steady_clock::now(), server->kernel(), server->port()});
    std::string long_error;
    for (int i = 0; i < 500; ++i) long_error += "é";  // 1000 bytes
    d.shell().services().check_feed = [&](const std::string&) -> std::expected<nlohmann::json, std::string> {
      return std::unexpected(long_error);
    };
    d.shell().services().download_and_install_update = [&]() -> std::expected<void, std::string> {
      return std::unexpected(long_error);
    };
    EXPECT_EQ(d.call("check_for_updates").error, long_error);
    EXPECT_EQ(d.call("install_update").error, long_error);
    {
      const auto entries = update_audit_entries(*server);
      ASSERT_EQ(entries.size(), 4u);
      const std::string one = "00000000-0000-0000-0000-000000000001";
      EXPECT_EQ(entries[0].agent_id, one);
      EXPECT_EQ(entries[0].action, kernel::AuditAction::UpdateCheck);
      EXPECT_EQ(entries[0].detail, "desktop_check_for_updates");
      EXPECT_EQ(entries[0].outcome, "started");
      EXPECT_EQ(entries[1].outcome.size(), 400u);
      EXPECT_TRUE(base::utf8::is_valid(entries[1].outcome));
      EXPECT_EQ(entries[2].action, kernel::AuditAction::UpdateInstall);
      EXPECT_EQ(entries[2].outcome, "started");
      EXPECT_EQ(entries[3].detail, "desktop_install_update");
      EXPECT_LE(entries[3].outcome.size(), 400u);
    }
    auto status = d.call("get_dashboard_bookmarks");
    EXPECT_TRUE(status.ok);

    start_notification_listener(d.shell());
    // A real spawn: the kernel publishes the agent's Spawned event on its bus.
    types::AgentManifest manifest;
    manifest.name = "notify-me";
    auto spawned = server->kernel()->spawn_agent_with_parent(std::move(manifest), std::nullopt);
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    const auto id = *spawned;
    const std::string body = "notify-me is running (" + id.to_string() + ")";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      const auto state = d.state();
      for (const auto& n : state["notifications"])
        seen = seen || (n["title"] == "Agent started" && n["body"] == body && n["app_id"] == "ai.kestovan.desktop");
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen) << d.state()["notifications"].dump();
    EXPECT_EQ(d.shell().kernel_state()->agent_count(), server->kernel()->registry().list().size());
  }
  server->shutdown();
}

}  // namespace
}  // namespace kestovan::desktop
