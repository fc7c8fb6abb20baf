// The sidecar daemon: the real `kestovan start`, stale daemon.json files, a daemon that never
// reports, and the updater against a loopback release server.

#include "kestovan/desktop/sidecar.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "kestovan/base/crypto.hpp"
#include "kestovan/base/file.hpp"
#include "support/http_server.hpp"
#include "support/manifest_signer.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::desktop::sidecar {
namespace {

namespace fs = std::filesystem;
using kestovan::test::EnvGuard;

TEST(Sidecar, Switches) {
  for (auto [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{{" YES ", true},
                                                                                   {"True", true},
                                                                                   {"1", true},
                                                                                   {"on", false},
                                                                                   {"2", false},
                                                                                   {"", false},
                                                                                   {std::nullopt, false}}) {
    EnvGuard g("KESTOVAN_DESKTOP_USE_SIDECAR", value);
    EXPECT_EQ(use_sidecar_daemon(), on) << value.value_or("<unset>");
  }
  for (auto [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {" 0 ", false}, {"0", false}, {"false", true}, {std::nullopt, true}}) {
    EnvGuard g("KESTOVAN_SIDECAR_AUTO_UPDATE", value);
    EXPECT_EQ(auto_update_enabled(), on) << value.value_or("<unset>");
  }
}

TEST(Sidecar, DaemonInfoCountsOnlyForALiveProcess) {
  const std::string me = std::to_string(::getpid());
  EXPECT_EQ(daemon_port_from(R"({"pid":)" + me +
                             R"(,"listen_addr":"127.0.0.1:5001","started_at":"t","version":"v","platform":"linux"})"),
            5001);
  EXPECT_EQ(daemon_port_from(R"({"pid":)" + me +
                             R"(,"listen_addr":"[::1]:5002","started_at":"t","version":"v","platform":"linux"})"),
            5002);
  EXPECT_FALSE(daemon_port_from(R"({"pid":)" + me +
                                R"(,"listen_addr":"127.0.0.1","started_at":"t","version":"v","platform":"linux"})"));
  EXPECT_FALSE(
      daemon_port_from(R"({"pid":)" + me + R"(,"listen_addr":"127.0.0.1:1","version":"v","platform":"linux"})"));
  EXPECT_FALSE(daemon_port_from(
      R"({"pid":999999999,"listen_addr":"127.0.0.1:5003","started_at":"t","version":"v","platform":"linux"})"));
}

class SidecarDaemon : public kestovan::test::TempHomeTest {};

TEST_F(SidecarDaemon, TheRealDaemonStartsAndAStaleDaemonJsonIsIgnored) {
  const fs::path home = temp_home.data_home();
  fs::create_directories(home / "bin");
  fs::create_symlink(KESTOVAN_DAEMON_EXE, sidecar_bin_path(home));
  // Left by a daemon long gone: it must not be taken for the new one.
  std::ofstream(home / "daemon.json")
      << R"({"pid":999999999,"listen_addr":"127.0.0.1:1","started_at":"2020-01-01T00:00:00Z","version":"0","platform":"linux"})";
  fs::last_write_time(home / "daemon.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  EnvGuard listen("DUSKWELL_LISTEN", "127.0.0.1:0");
  auto started = start_sidecar_daemon(home);
  ASSERT_TRUE(started) << started.error();
  EXPECT_NE(started->port, 1);
  EXPECT_GE(agent_count_http_blocking(started->port), 1u);  // the default assistant
  const auto pid = static_cast<pid_t>(started->child.pid());
  ::kill(pid, SIGKILL);
  (void)started->child.wait();
  EXPECT_FALSE(kestovan::test::process_running(pid));
  EXPECT_EQ(agent_count_http_blocking(started->port), 0u);
}

TEST_F(SidecarDaemon, ADaemonThatNeverReportsIsKilledAndReaped) {
  const fs::path home = temp_home.data_home();
  fs::create_directories(home / "bin");
  std::ofstream(sidecar_bin_path(home)) << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60\n";
  fs::permissions(sidecar_bin_path(home), fs::perms::owner_all);
  auto started = start_sidecar_daemon(home, std::chrono::milliseconds(600));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "timed out waiting for sidecar daemon.json");
  std::ifstream in(home / "bin" / "pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(kestovan::test::wait_until_gone(pid));
  fs::remove(sidecar_bin_path(home));
  EXPECT_TRUE(start_sidecar_daemon(home).error().starts_with("sidecar binary missing at "));
}

struct Updater : ::testing::Test {
  kestovan::test::TempDir dir;
  kestovan::test::HttpTestServer github;
  kestovan::test::ManifestSigner signer;
  std::string binary = "#!/bin/sh\necho new daemon\n";
  UpdaterSettings settings() {
    UpdaterSettings s;
    s.api_base = github.base_url();
    s.repository = " /kestovan/kestovan/ ";
    s.token = "  ";
    s.asset_name = "kestovan-linux-x86_64";
    auto pk = signer.public_key();
    s.release_public_key = base::base64_encode(std::string(pk.begin(), pk.end()));
    return s;
  }
  void release(const std::string& tag, bool with_sig = true) {
    nlohmann::json assets = nlohmann::json::array();
    assets.push_back({{"name", "kestovan-linux-x86_64.sig"}, {"browser_download_url", github.base_url() + "/dl/sig"}});
    assets.push_back({{"name", "kestovan-linux-x86_64"}, {"browser_download_url", github.base_url() + "/dl/bin"}});
    if (!with_sig) assets.erase(0);
    latest(nlohmann::json{{"tag_name", tag}, {"assets", assets}}.dump());
  }
  void latest(std::string body) {
    github.handle("GET", "/repos/kestovan/kestovan/releases/latest", [body](const kestovan::test::RecordedRequest&) {
      return kestovan::test::ScriptedResponse::json(200, body);
    });
  }
  void serve_assets(const std::string& bin) {
    const auto sig = signer.sign(binary);
    github.enqueue("GET", "/dl/bin", kestovan::test::ScriptedResponse::text(200, bin, "application/octet-stream"));
    github.enqueue(
        "GET", "/dl/sig",
        kestovan::test::ScriptedResponse::text(200, base::base64_encode(std::string(sig.begin(), sig.end()))));
  }
};

TEST_F(Updater, InstallsASignedNewerReleaseByRenamingOverTheOld) {
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "kestovan") << "old";
  std::ofstream(dir / "bin" / "kestovan.version") << " 1.9.0\n";
  release("v1.10.0");
  serve_assets(binary);
  ASSERT_TRUE(sidecar_update_blocking(dir.path(), settings()));
  EXPECT_EQ(*base::read_file(dir / "bin" / "kestovan"), binary);
  EXPECT_EQ(*base::read_file(dir / "bin" / "kestovan.version"), "1.10.0");
  EXPECT_TRUE((fs::status(dir / "bin" / "kestovan").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_FALSE(fs::exists(dir / "bin" / "kestovan.download"));
  for (const auto& r : github.requests_to("/repos/kestovan/kestovan/releases/latest"))
    EXPECT_FALSE(r.has_header("authorization"));  // a blank token sends none
}

TEST_F(Updater, NothingIsInstalledWithoutAVerifiedSignature) {
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "kestovan") << "old";
  struct Case {
    std::string name;
    std::function<void(Updater&)> script;
    bool keyless = false;
  };
  const std::vector<Case> cases = {
      {"tampered", [](Updater& u) { u.release("v2.0.0"), u.serve_assets("tampered bytes"); }},
      {"no signature asset",
       [](Updater& u) {
         u.release("v2.0.0", false);
         u.github.enqueue("GET", "/dl/bin", kestovan::test::ScriptedResponse::text(200, u.binary));
       }},
      {"no key", [](Updater& u) { u.release("v2.0.0"); }, true},
  };
  for (const auto& c : cases) {
    github.clear_requests();
    c.script(*this);
    auto s = settings();
    if (c.keyless) s.release_public_key.reset();
    auto r = sidecar_update_blocking(dir.path(), s);
    EXPECT_FALSE(r) << c.name;
    EXPECT_EQ(*base::read_file(dir / "bin" / "kestovan"), "old") << c.name;
    if (c.keyless) {
      EXPECT_TRUE(github.requests_to("/dl/bin").empty());
    }
  }
}

TEST_F(Updater, VersionsDecideWhetherToDownload) {
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "kestovan.version") << "1.2.3";
  release("vv1.2.3");
  EXPECT_TRUE(sidecar_update_blocking(dir.path(), settings()));
  EXPECT_TRUE(github.requests_to("/dl/bin").empty());
  release("1.2.3-rc.1");
  EXPECT_TRUE(sidecar_update_blocking(dir.path(), settings()));
  release("not-a-version");
  EXPECT_FALSE(sidecar_update_blocking(dir.path(), settings()));
  latest(R"({"tag_name":"v9.0.0","assets":[{"name":"other","browser_download_url":"x"}]})");
  EXPECT_EQ(sidecar_update_blocking(dir.path(), settings()).error(), "no matching CLI asset in latest GitHub release");
}

}  // namespace
}  // namespace kestovan::desktop::sidecar
