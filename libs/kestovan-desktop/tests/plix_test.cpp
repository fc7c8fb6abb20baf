// A library-file run as the PLIX pages start it: real children with exit codes, signals,
// a time limit that kills, and output larger than any pipe.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop_fixture.hpp"
#include "kestovan/desktop/support.hpp"
#include "support/processes.hpp"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

struct PlixRun : ::testing::Test {
  kestovan::test::TempDir dir;
  std::unique_ptr<test::HeadlessDesktop> desk;
  fs::path venv = dir / "venv";
  void SetUp() override {
    desk = std::make_unique<test::HeadlessDesktop>(dir.path());
    desk->manage();
    fs::create_directories(venv / "bin");
    const fs::path library = desk->shell().home() / "plix-library";
    fs::create_directories(library);
    for (const char* f : {"ok.plix", "exit2.plix", "signal.plix", "sleep.plix", "big.plix", "q\"uote.plix"})
      std::ofstream(library / f) << "program";
    // The tool: its behaviour is named by the program it is given (the last argument).
    std::ofstream(venv / "bin" / "plix") << R"(#!/bin/sh
for last; do :; done
case "$last" in
  exit2.plix) echo "bad" >&2; exit 2 ;;
  signal.plix) kill -9 $$ ;;
  sleep.plix) echo $$ > "$PIDFILE"; exec sleep 60 ;;
  big.plix) head -c 20971520 /dev/zero | tr '\0' 'x'; exit 0 ;;
  *) echo "$@ PATH=${PATH%%:*} ADAPTERS=$PLIX_ALLOW_IR_DECLARED_ADAPTERS"; pwd ;;
esac
)";
    ::chmod((venv / "bin" / "plix").c_str(), 0755);
    auto& s = desk->shell().services();
    s.plix_venv_dir = [this]() -> std::expected<fs::path, std::string> { return venv; };
    s.verify_plix_cli_runnable = [](const fs::path&) { return true; };
    s.resolve_program_under_plix_library = [](const fs::path& home,
                                              std::string_view rel) -> std::expected<fs::path, std::string> {
      if (std::string(rel).find("..") != std::string::npos)
        return std::unexpected(std::string("PLIX program path escapes plix-library"));
      return home / "plix-library" / std::string(rel);
    };
  }
  nlohmann::json run(const std::string& args) {
    auto a = desk->call("plix_try_library_file", args);
    EXPECT_TRUE(a.ok) << a.error;
    return a.value;
  }
};

TEST_F(PlixRun, ValidateAndRunArgumentsEnvironmentAndCommandLine) {
  auto v = run(R"({"relativePath":" ok.plix "})");
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["exit_code"], 0);
  EXPECT_EQ(v["mode"], "validate");
  EXPECT_EQ(v["strict"], true);
  EXPECT_EQ(v["timeout_secs"], 120);
  const std::string out = v["stdout"];
  EXPECT_TRUE(out.starts_with("validate --strict ok.plix PATH=" + (venv / "bin").string() + " ADAPTERS=1")) << out;
  EXPECT_NE(out.find("plix-library"), std::string::npos);

  auto r = run(R"({"relativePath":"ok.plix","mode":" RUN ","strict":false})");
  EXPECT_EQ(r["mode"], "run");
  EXPECT_EQ(r["timeout_secs"], 300);
  EXPECT_TRUE(r["stdout"].get<std::string>().starts_with("run --enable-adapter http ok.plix"));

  auto q = run(R"({"relativePath":"q\"uote.plix","strict":false,"timeoutSecs":10000})");
  EXPECT_EQ(q["timeout_secs"], 600);
  EXPECT_TRUE(q["suggested_command"].get<std::string>().ends_with("\" validate \"q\\\"uote.plix\""))
      << q["suggested_command"];
  EXPECT_EQ(desk->call("plix_try_library_file", R"({"relativePath":"../x.plix"})").error,
            "PLIX program path escapes plix-library");
}

TEST_F(PlixRun, ExitCodesAndSignals) {
  auto e = run(R"({"relativePath":"exit2.plix"})");
  EXPECT_EQ(e["ok"], false);
  EXPECT_EQ(e["exit_code"], 2);
  EXPECT_EQ(e["stderr"], "bad\n");
  auto s = run(R"({"relativePath":"signal.plix"})");
  EXPECT_EQ(s["ok"], false);
  EXPECT_TRUE(s["exit_code"].is_null());
  EXPECT_EQ(s["timed_out"], false);
}

TEST_F(PlixRun, TwentyMegabytesOfOutputArriveWhole) {
  auto b = run(R"({"relativePath":"big.plix"})");
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["stdout"].get<std::string>().size(), 20971520u);
}

TEST_F(PlixRun, TheTimeLimitKillsAndReapsTheTool) {
  kestovan::test::EnvGuard pidfile("PIDFILE", (dir / "pid").string());
  auto t = run(R"({"relativePath":"sleep.plix","timeoutSecs":0})");  // raised to the 5 s minimum
  EXPECT_EQ(t["timed_out"], true);
  EXPECT_EQ(t["timeout_secs"], 5);
  EXPECT_FALSE(t.contains("exit_code"));
  EXPECT_EQ(t["stdout"], "");
  std::ifstream in(dir / "pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(kestovan::test::wait_until_gone(pid));
}

TEST_F(PlixRun, MissingOrBrokenToolIsRefused) {
  auto& s = desk->shell().services();
  s.verify_plix_cli_runnable = [](const fs::path&) { return false; };
  EXPECT_EQ(desk->call("plix_try_library_file", R"({"relativePath":"ok.plix"})").error,
            "PLIX CLI failed to start (broken install). Open Settings → PLIX and click Bootstrap PLIX to repair.");
  fs::remove(venv / "bin" / "plix");
  EXPECT_EQ(desk->call("plix_try_library_file", R"({"relativePath":"ok.plix"})").error,
            "PLIX CLI is missing from the app virtualenv. Open Settings → PLIX and run Bootstrap.");
  EXPECT_EQ(desk->call("open_plix_library_dir").ok, true);
}

}  // namespace
}  // namespace kestovan::desktop
