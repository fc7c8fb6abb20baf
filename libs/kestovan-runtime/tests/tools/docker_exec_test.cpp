#include "kestovan/runtime/tools/docker_exec.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/docker_sandbox.hpp"
#include "support/async.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_test_util.hpp"

namespace kestovan::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A `docker` on PATH that records every call (arguments separated by a unit separator) and plays
// an engine: containers are files named after them; exec runs the command with the local sh.
constexpr const char* kFakeDocker = R"(#!/bin/sh
dir="$DOCKER_FAKE_DIR"
{ for a in "$@"; do printf '%s\037' "$a"; done; printf '\n'; } >> "$dir/calls"
case "$1" in
  version) echo 24.0.0; exit "${DOCKER_FAKE_VERSION_EXIT:-0}" ;;
  run)
    name="$4"
    if [ -e "$dir/containers/$name" ]; then
      echo "Conflict. The container name \"/$name\" is already in use" >&2; exit 125
    fi
    touch "$dir/containers/$name"; echo "  cid-$name  "; exit 0 ;;
  exec) echo $$ > "$dir/exec.pid"; shift 2; exec "$@" ;;
  rm)
    target="$3"; rm -f "$dir/containers/$target" "$dir/containers/${target#cid-}"
    if [ -n "$DOCKER_FAKE_RM_EXIT" ]; then echo "rm refused" >&2; exit "$DOCKER_FAKE_RM_EXIT"; fi
    exit 0 ;;
esac
exit 1
)";

class DockerExecTest : public ::testing::Test {
 protected:
  DockerExecTest()
      : path_guard("PATH", (dir / "bin").string() + ":" + std::string(std::getenv("PATH"))),
        dir_guard("DOCKER_FAKE_DIR", dir.path().string()) {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "containers");
    fs::create_directories(ws);
    std::ofstream(dir / "bin" / "docker") << kFakeDocker;
    fs::permissions(dir / "bin" / "docker", fs::perms::owner_all);
    config.enabled = true;
  }

  DockerExecContext context(std::optional<std::string> agent = kAgent) { return {config, ws, std::move(agent)}; }
  ToolOutcome exec(json input, std::optional<std::string> agent = kAgent) {
    return io.run(tool_docker_exec(std::move(input), context(std::move(agent))));
  }
  // The recorded calls, each as its argument list.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir / "calls");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      for (std::size_t start = 0, sep; (sep = line.find('\x1f', start)) != std::string::npos; start = sep + 1)
        args.push_back(line.substr(start, sep - start));
      out.push_back(args);
    }
    return out;
  }
  std::vector<std::string> verbs() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.empty() ? "" : c[0] + (c[0] == "rm" ? " " + c[2] : ""));
    return out;
  }

  static constexpr const char* kAgent = "0f3c2a1b-7d9e-4c21-9a7e-5b1d0c3e8f42";
  static constexpr const char* kName = "duskwell-sandbox-0f3c2a1b";
  test::TempDir dir;
  fs::path ws = dir / "workspace";
  test::EnvGuard path_guard, dir_guard;
  types::DockerSandboxConfig config;
  test_util::IoThread io;
};

TEST_F(DockerExecTest, ChecksComeFirstAndStartNoDocker) {
  DockerExecContext none{std::nullopt, ws, kAgent};
  EXPECT_EQ(io.run(tool_docker_exec(json{{"command", "ls"}}, none)),
            std::unexpected(std::string("Docker sandbox not configured")));
  config.enabled = false;
  EXPECT_EQ(exec(json::object()),
            std::unexpected(std::string("Docker sandbox is disabled. Set docker.enabled=true in config.")));
  config.enabled = true;
  for (const json& input : {json::object(), json{{"command", 3}}, json{{"command", nullptr}}, json::array({"ls"})})
    EXPECT_EQ(io.run(tool_docker_exec(input, {config, std::nullopt, kAgent})),
              std::unexpected(std::string("Missing 'command' parameter")));
  EXPECT_EQ(io.run(tool_docker_exec(json{{"command", "ls"}}, {config, std::nullopt, kAgent})),
            std::unexpected(std::string("Docker exec requires a workspace directory")));
  EXPECT_TRUE(calls().empty());
  test::EnvGuard down("DOCKER_FAKE_VERSION_EXIT", "1");
  EXPECT_EQ(exec(json{{"command", "ls"}}),
            std::unexpected(std::string("Docker is not available on this system. Install Docker to use docker_exec.")));
  EXPECT_EQ(verbs(), (std::vector<std::string>{"version"}));
}

TEST_F(DockerExecTest, RunsInALockedDownContainerAndRemovesIt) {
  EXPECT_EQ(exec(json{{"command", "echo hi; exit 3"}}),
            std::unexpected(std::string("Command blocked: contains semicolon command chaining — potential injection")));
  EXPECT_EQ(exec(json{{"command", ""}}), std::unexpected(std::string("Command cannot be empty")));
  auto ok = exec(json{{"command", "sh -c 'echo hi && exit 3'"}});
  ASSERT_FALSE(ok);  // "&&" is refused too
  auto r = exec(json{{"command", "printf '\\303\\251'"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "{\n  \"container_id\": \"cid-" + std::string(kName) +
                    "\",\n  \"exit_code\": 0,\n  \"stderr\": \"\",\n  \"stdout\": \"é\"\n}");
  auto failing = json::parse(*exec(json{{"command", "sh -c 'exit 3'"}}));
  EXPECT_EQ(failing["exit_code"], 3);

  // Each call: probe, removal of a leftover, creation, the command (when it passes), removal.
  const std::vector<std::string> one_refused = {"version", "rm " + std::string(kName), "run",
                                                "rm cid-" + std::string(kName)};
  const auto v = verbs();
  ASSERT_EQ(v.size(), 4u * 3 + 5u * 2);
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.begin() + 4), one_refused);
  EXPECT_EQ(
      std::vector<std::string>(v.begin() + 12, v.begin() + 17),
      (std::vector<std::string>{"version", "rm " + std::string(kName), "run", "exec", "rm cid-" + std::string(kName)}));
  const auto all = calls();
  EXPECT_EQ(all[2], (std::vector<std::string>{"run",
                                              "-d",
                                              "--name",
                                              kName,
                                              "--memory",
                                              "512m",
                                              "--cpus",
                                              "1",
                                              "--pids-limit",
                                              "100",
                                              "--cap-drop",
                                              "ALL",
                                              "--security-opt",
                                              "no-new-privileges",
                                              "--read-only",
                                              "--network",
                                              "none",
                                              "--tmpfs",
                                              "/tmp:size=64m",
                                              "-v",
                                              ws.string() + ":/workspace:ro",
                                              "-w",
                                              "/workspace",
                                              "python:3.12-slim",
                                              "sleep",
                                              "infinity"}));
  EXPECT_EQ(all[15],
            (std::vector<std::string>{"exec", "cid-" + std::string(kName), "sh", "-c", "printf '\\303\\251'"}));
  EXPECT_TRUE(fs::is_empty(dir / "containers"));
}

TEST_F(DockerExecTest, OutputIsCutAndFailuresOfRemovalOnlyWarn) {
  auto big = json::parse(*exec(json{{"command", "head -c 60000 /dev/zero"}}));
  const std::string out = big["stdout"];
  EXPECT_TRUE(out.ends_with("... [truncated, 60000 total bytes]"));
  EXPECT_EQ(out.size(), 50000u + std::string("... [truncated, 60000 total bytes]").size());
  EXPECT_EQ(json::parse(*exec(json{{"command", "head -c 50000 /dev/zero"}}))["stdout"].get<std::string>().size(),
            50000u);
  test::EnvGuard refuse("DOCKER_FAKE_RM_EXIT", "1");
  EXPECT_TRUE(exec(json{{"command", "true"}}));
}

TEST_F(DockerExecTest, TimeOutAndAbandonmentStillRemoveTheContainer) {
  config.timeout_secs = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exec(json{{"command", "sleep 5"}}), std::unexpected(std::string("Docker exec timed out after 1s")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(test::process_running(test::read_pid_file((dir / "exec.pid").string())));
  EXPECT_EQ(verbs().back(), "rm cid-" + std::string(kName));
  EXPECT_TRUE(fs::is_empty(dir / "containers"));

  using namespace boost::asio::experimental::awaitable_operators;
  config.timeout_secs = 60;
  fs::remove(dir / "exec.pid");
  auto race = [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 500ms);
    json input = json::object();
    input["command"] = "sleep 30";
    auto which =
        co_await (tool_docker_exec(std::move(input), context()) || timer.async_wait(boost::asio::use_awaitable));
    co_return which.index() == 1;
  };
  EXPECT_TRUE(io.run(race()));
  EXPECT_FALSE(test::process_running(test::read_pid_file((dir / "exec.pid").string())));
  // The abandoned call's container goes too, and the next call of the agent waits for that.
  auto next = exec(json{{"command", "echo again"}});
  ASSERT_TRUE(next) << next.error();
  auto v = verbs();
  EXPECT_NE(std::find(v.begin(), v.end(), "rm " + std::string(kName)), v.end());
  EXPECT_TRUE(fs::is_empty(dir / "containers"));
}

TEST_F(DockerExecTest, LeftoverContainerIsRemovedAndCallsOfOneAgentTakeTurns) {
  std::ofstream(dir / "containers" / kName) << "left behind";
  EXPECT_TRUE(exec(json{{"command", "true"}}));

  auto first = kestovan::test::spawn_future(io.context(), tool_docker_exec(json{{"command", "sleep 0.3"}}, context()));
  auto second = kestovan::test::spawn_future(io.context(), tool_docker_exec(json{{"command", "sleep 0.3"}}, context()));
  auto a = first.get(), b = second.get();
  EXPECT_TRUE(a) << a.error();
  EXPECT_TRUE(b) << b.error();
  // Another agent's name differs and does not wait.
  EXPECT_TRUE(exec(json{{"command", "true"}}, std::nullopt));
  EXPECT_EQ(calls().back(), (std::vector<std::string>{"rm", "-f", "cid-duskwell-sandbox-default"}));
}

TEST(DockerSandbox, NamesImagesAndArguments) {
  types::DockerSandboxConfig c;
  EXPECT_EQ(sandbox_container_name(c, "default"), "duskwell-sandbox-default");
  EXPECT_EQ(sandbox_container_name(c, "abcdefg\xC3\xA9h"), "duskwell-sandbox-abcdefg");
  c.container_prefix = "my_box";
  EXPECT_EQ(sandbox_container_name(c, "x"), "my-box-x");
  c.container_prefix = std::string(60, 'p');
  EXPECT_EQ(sandbox_container_name(c, "agent"), std::unexpected(std::string("Container name too long (max 63 chars)")));
  EXPECT_EQ(sanitize_container_name("é.ü x"), "é-ü-x");
  EXPECT_EQ(sanitize_container_name(""), std::unexpected(std::string("Container name cannot be empty")));

  const std::vector<std::pair<std::string, bool>> images = {{"python:3.12-slim", true},
                                                            {"registry.local:5000/team/img_x:1.0", true},
                                                            {"imagé", true},
                                                            {"img@sha256:abc", false},
                                                            {"img name", false},
                                                            {"", false}};
  for (const auto& [image, ok] : images) EXPECT_EQ(validate_image_name(image).has_value(), ok) << image;
  EXPECT_EQ(validate_image_name(""), std::unexpected(std::string("Docker image name cannot be empty")));
  EXPECT_EQ(validate_image_name("a@b"), std::unexpected(std::string("Invalid Docker image name: a@b")));
  EXPECT_TRUE(validate_docker_command("echo $HOME ~ '*'"));
  EXPECT_EQ(validate_docker_command("ls && pwd"),
            std::unexpected(std::string("Command blocked: contains ampersand operator — potential injection")));

  c = types::DockerSandboxConfig{};
  c.cpu_limit = 0.5;
  c.cap_add = {"NET_ADMIN", "SYS-TIME", ""};
  c.read_only_root = false;
  c.tmpfs.clear();
  auto args = docker_run_args(c, "n", "/w");
  EXPECT_EQ(args, (std::vector<std::string>{"run",
                                            "-d",
                                            "--name",
                                            "n",
                                            "--memory",
                                            "512m",
                                            "--cpus",
                                            "0.5",
                                            "--pids-limit",
                                            "100",
                                            "--cap-drop",
                                            "ALL",
                                            "--security-opt",
                                            "no-new-privileges",
                                            "--cap-add",
                                            "NET_ADMIN",
                                            "--cap-add",
                                            "",
                                            "--network",
                                            "none",
                                            "-v",
                                            "/w:/workspace:ro",
                                            "-w",
                                            "/workspace",
                                            "python:3.12-slim",
                                            "sleep",
                                            "infinity"}));
  c.cpu_limit = 2.25;
  EXPECT_EQ(docker_run_args(c, "n", "/w")[7], "2.25");

  test::EnvGuard host("DOCKER_HOST", "unix:///run/x.sock");
  test::EnvGuard secret("KESTOVAN_TEST_SECRET", "s3cret");
  auto env = docker_environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "DOCKER_HOST=unix:///run/x.sock"), env.end());
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("KESTOVAN_TEST_SECRET=")) << e;
}

}  // namespace
}  // namespace kestovan::runtime::tools
