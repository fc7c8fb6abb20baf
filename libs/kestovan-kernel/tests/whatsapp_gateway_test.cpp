#include "kestovan/kernel/whatsapp_gateway.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kernel_fixture.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/kernel/registry.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel::whatsapp_gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::KernelTest;
using testing::Runtime;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = kestovan::test::spawn_future(io, std::move(task));
  io.run();
  return f.get();
}

TEST(GatewayFiles, DigestDecidesWhetherAFileIsWritten) {
  EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");

  test::TempDir dir;
  const fs::path file = dir / "index.js";
  EXPECT_EQ(write_if_changed(file, "one"), true);
  EXPECT_EQ(read(file), "one");
  EXPECT_EQ(read(dir / "index.hash"), fnv1a_hex("one"));  // no line end
  EXPECT_EQ(write_if_changed(file, "one"), false);

  // Only the digest file counts: white space around it is fine, an edited target stays.
  write(dir / "index.hash", "  " + fnv1a_hex("one") + "\n");
  write(file, "edited");
  EXPECT_EQ(write_if_changed(file, "one"), false);
  EXPECT_EQ(read(file), "edited");
  EXPECT_EQ(write_if_changed(file, "two"), true);
  EXPECT_EQ(read(file), "two");

  // A content write that fails leaves the digest file alone.
  const fs::path blocked = dir / "sub" / "package.json";
  EXPECT_FALSE(write_if_changed(blocked, "x").has_value());
  EXPECT_FALSE(fs::exists(dir / "sub" / "package.hash"));
}

// A fake `npm` that records how it was called and creates node_modules, or fails.
class GatewayInstall : public KernelTest {
 protected:
  GatewayInstall() {
    fs::create_directories(bin);
    set_env("PATH", bin.string() + ":/usr/bin:/bin");
  }
  void fake(const std::string& name, const std::string& body) {
    write(bin / name, "#!/bin/sh\n" + body);
    ::chmod((bin / name).c_str(), 0755);
  }
  void good_npm() {
    fake("npm", "echo \"$PWD $*\" >> " + (home.home() / "npm.log").string() + "\nmkdir -p node_modules\n");
  }
  std::size_t npm_runs() {
    std::istringstream in(read(home.home() / "npm.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  fs::path bin = home.home() / "bin";
  fs::path dir = gateway_dir(home.data_home());
};

TEST_F(GatewayInstall, FirstBootInstallsLaterBootsOnlyWhenNeeded) {
  good_npm();
  test::LogCapture log("kernel");
  ASSERT_TRUE(run(ensure_gateway_installed(dir)));
  for (const char* name : {"index.js", "index.hash", "package.json", "package.hash"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(read(dir / "index.js").starts_with("#!/usr/bin/env node\n"));
  EXPECT_NE(read(dir / "package.json").find("\"@duskwell/whatsapp-gateway\""), std::string::npos);
  EXPECT_EQ(read(home.home() / "npm.log"), dir.string() + " install --production --ignore-scripts\n");
  EXPECT_TRUE(log.has("info Installing WhatsApp gateway npm dependencies..."));
  EXPECT_TRUE(log.has("info WhatsApp gateway npm dependencies installed"));

  // Unchanged: nothing written, nothing installed.
  ASSERT_TRUE(run(ensure_gateway_installed(dir)));
  EXPECT_EQ(npm_runs(), 1u);

  // A new program alone is written without an install.
  write(dir / "index.hash", "0000000000000000");
  ASSERT_TRUE(run(ensure_gateway_installed(dir)));
  EXPECT_EQ(npm_runs(), 1u);
  EXPECT_TRUE(log.has("info WhatsApp gateway index.js updated (binary upgrade)"));

  // Missing dependencies are installed again.
  fs::remove_all(dir / "node_modules");
  ASSERT_TRUE(run(ensure_gateway_installed(dir)));
  EXPECT_EQ(npm_runs(), 2u);
}

TEST_F(GatewayInstall, NpmFailuresAreReported) {
  fake("npm", "printf 'E404 \\377 not found' >&2\nexit 3\n");
  auto failed = run(ensure_gateway_installed(dir));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "npm install failed: E404 \xEF\xBF\xBD not found");

  set_env("PATH", bin.string());  // no npm at all
  fs::remove(bin / "npm");
  fs::remove(dir / "package.hash");
  auto missing = run(ensure_gateway_installed(dir));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("npm install failed to start: ")) << missing.error();
}

// The kernel with a WhatsApp section and a fake `node` whose gateway run does what `mode`
// says: "crash" exits 1, "serve" waits for the terminate signal and exits 0.
class GatewaySupervision : public GatewayInstall {
 protected:
  std::shared_ptr<DuskwellKernel> boot_with_gateway(const std::string& mode,
                                                    std::optional<std::string> default_agent = std::nullopt) {
    good_npm();
    const std::string env_log = (home.home() / "gateway-env.log").string();
    fake("node",
         "[ \"$1\" = --version ] && exit 0\n"
         "env | grep -E "
         "'^(WHATSAPP_GATEWAY_PORT|WHATSAPP_GATEWAY_TOKEN|DUSKWELL_URL|DUSKWELL_DEFAULT_AGENT|DUSKWELL_API_KEY)=' | "
         "sort >> " +
             env_log + "\necho run >> " + env_log + "\n" +
             (mode == "crash" ? std::string("exit 1\n")
                              : std::string("trap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n")));
    types::KernelConfig c = base_config();
    c.channels.whatsapp = types::WhatsAppConfig{};
    c.channels.whatsapp->default_agent = std::move(default_agent);
    c.api_listen = "127.0.0.1:4321";
    c.api_key = " forward-key ";
    auto k = boot(std::move(c));
    k->set_background_timings({.whatsapp_restart_delays = {10ms, 20ms}});
    return k;
  }
  std::string gateway_env() { return read(home.home() / "gateway-env.log"); }
};

TEST_F(GatewaySupervision, ACrashingGatewayRunsThreeTimesThenSupervisionGivesUp) {
  set_env(std::string(kGatewayUrlEnv).c_str(), std::nullopt);
  set_env(std::string(kGatewayTokenEnv).c_str(), std::nullopt);
  auto k = boot_with_gateway("crash");
  const auto assistant = k->registry().find_by_name("assistant");
  ASSERT_TRUE(assistant);
  test::LogCapture log("kernel");
  Runtime runtime;
  k->start_background_agents(runtime.executor());
  ASSERT_TRUE(eventually([&] { return log.has("warning WhatsApp gateway exceeded max restarts (3), giving up"); }))
      << log.text();
  for (const char* line :
       {"info Starting WhatsApp Web gateway (attempt 1)", "info Starting WhatsApp Web gateway (attempt 3)",
        "warning WhatsApp gateway crashed (exit status: 1), restart 1/3",
        "warning WhatsApp gateway crashed (exit status: 1), restart 3/3", "info Restarting WhatsApp gateway in 0s...",
        "info WHATSAPP_WEB_GATEWAY_URL set to http://127.0.0.1:3009"})
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
  EXPECT_FALSE(log.has("info Starting WhatsApp Web gateway (attempt 4)"));
  EXPECT_EQ(types::process_env(std::string(kGatewayUrlEnv)), "http://127.0.0.1:3009");
  // Published for the kernel's readers only: the daemon's own environment is never written.
  EXPECT_EQ(std::getenv(std::string(kGatewayUrlEnv).c_str()), nullptr);
  EXPECT_EQ(std::getenv(std::string(kGatewayTokenEnv).c_str()), nullptr);
  // The default agent travels as the id of the agent named "assistant"; the child gets the
  // API key to forward with and the token its own API asks for, published for its clients.
  const auto token = types::process_env(std::string(kGatewayTokenEnv));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  const std::string one_run =
      "DUSKWELL_API_KEY=forward-key\nDUSKWELL_DEFAULT_AGENT=" + assistant->id.to_string() +
      "\nDUSKWELL_URL=http://127.0.0.1:4321\nWHATSAPP_GATEWAY_PORT=3009\nWHATSAPP_GATEWAY_TOKEN=" + *token + "\nrun\n";
  EXPECT_EQ(gateway_env(), one_run + one_run + one_run);
  EXPECT_FALSE(k->whatsapp_gateway_pid());
  k->shutdown();
}

TEST_F(GatewaySupervision, ShutdownStopsTheGatewayAndNothingRestartsIt) {
  auto k = boot_with_gateway("serve", "nobody-has-this-name");
  test::LogCapture log("kernel");
  Runtime runtime;
  k->start_background_agents(runtime.executor());
  ASSERT_TRUE(eventually([&] { return gateway_env().ends_with("run\n"); })) << log.text();
  ASSERT_TRUE(eventually([&] { return k->whatsapp_gateway_pid().has_value(); }));
  const std::uint32_t pid = k->whatsapp_gateway_pid().value_or(0);
  k->shutdown();
  EXPECT_EQ(k->running_background_tasks(), 0u);
  EXPECT_TRUE(log.has("info Stopping WhatsApp Web gateway (PID " + std::to_string(pid) + ")..."));
  // Its end is normally seen after the shutdown signal; seen before it, it is a clean exit.
  EXPECT_TRUE(log.has("info WhatsApp gateway stopped (daemon shutting down)") ||
              log.has("info WhatsApp gateway exited cleanly"))
      << log.text();
  EXPECT_EQ(log.count("info Starting WhatsApp Web gateway (attempt"), 1u);
  EXPECT_NE(gateway_env().find("DUSKWELL_DEFAULT_AGENT=nobody-has-this-name\n"), std::string::npos);
}

TEST_F(GatewaySupervision, WithoutNodeNothingIsWrittenOrStarted) {
  set_env("PATH", bin.string());  // empty: no node
  types::KernelConfig c = base_config();
  c.channels.whatsapp = types::WhatsAppConfig{};
  auto k = boot(std::move(c));
  test::LogCapture log("kernel");
  Runtime runtime;
  k->start_background_agents(runtime.executor());
  ASSERT_TRUE(eventually([&] { return log.has("warning WhatsApp Web gateway requires Node.js >= 18"); })) << log.text();
  EXPECT_FALSE(fs::exists(dir));
  k->shutdown();
  EXPECT_FALSE(log.has("info Stopping WhatsApp Web gateway"));
}

// The program carried inside the kernel is valid JavaScript for the Node.js found here.
TEST_F(GatewayInstall, TheEmbeddedProgramParses) {
  set_env("PATH", "/usr/local/bin:/usr/bin:/bin");
  if (!run(node_available())) GTEST_SKIP() << "no Node.js on this machine";
  good_npm();
  set_env("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin");
  ASSERT_TRUE(run(ensure_gateway_installed(dir)));
  base::ChildSpec plan;
  plan.program = "node";
  plan.args = {"--check", (dir / "index.js").string()};
  plan.env = base::current_environment();
  const auto checked = base::run_child(plan);
  EXPECT_TRUE(checked.success()) << checked.err.bytes;
}

}  // namespace
}  // namespace kestovan::kernel::whatsapp_gateway
