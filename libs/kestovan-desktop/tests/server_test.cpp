// The embedded server as start-up runs it: environment files, the fixed loopback listener,
// the desktop's first-start defaults and an orderly stop.

#include <gtest/gtest.h>

#include <fstream>

#include "kestovan/api/server/kernel_adapter.hpp"
#include "kestovan/desktop/server.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "blocking_http.hpp"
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
      {"KEY", "value"}, {"QUOTED", "two words"}, {"SINGLE", "x"},  {"EMPTY", ""},
      {"MIXED", "\"a'"}, {"EQ", "a=b"},          {"export X", "1"}};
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
  auto health = blocking_send(*client, base::HttpRequest::get("http://127.0.0.1:" + std::to_string(server->port()) + "/api/health"));
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);

  server->shutdown();
  EXPECT_TRUE(server->ended_cleanly());
  EXPECT_EQ(marks, 1);
  auto after = blocking_send(*client, base::HttpRequest::get("http://127.0.0.1:" + std::to_string(server->port()) + "/api/health"));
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
