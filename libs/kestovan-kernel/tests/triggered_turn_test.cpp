#include "kestovan/kernel/triggered_turn.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;

class TriggeredTurn : public testing::TurnTest {
 protected:
  void SetUp() override {
    set_env("PATH", "/usr/bin:/bin");
    boot_fake();
    ASSERT_TRUE(kernel);
  }
  // A Python agent that notes its start and end in `trace` with a pause between them.
  types::AgentId slow_agent(const std::string& name) {
    const auto script = kernel->config().home_dir / "bots" / (name + ".py");
    fs::create_directories(script.parent_path());
    std::ofstream(script) << "import sys, json, time\nreq = json.loads(sys.stdin.readline())\n"
                          << "open('" << trace().string() << "', 'a').write('" << name << " start\\n')\n"
                          << "time.sleep(0.2)\n"
                          << "open('" << trace().string() << "', 'a').write('" << name << " end\\n')\n"
                          << "print(json.dumps({'type': 'response', 'text': req['message']}))\n";
    return spawn(name, [&](types::AgentManifest& m) { m.module = "python:bots/" + name + ".py"; });
  }
  fs::path trace() const { return home.home() / "trace.txt"; }
  std::vector<std::string> trace_lines(const std::string& name) const {
    std::ifstream in(trace());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(name + " ")) out.push_back(line);
    return out;
  }
};

TEST_F(TriggeredTurn, TurnsOfOneAgentRunOneAfterTheOtherAndFailuresWarn) {
  auto a = slow_agent("alpha");
  auto b = slow_agent("beta");
  auto gone = spawn("gone");
  ASSERT_TRUE(kernel->registry().remove(gone));
  test::LogCapture logs("kernel");
  const auto audits = audit().size();
  spawn_triggered_turns(*kernel, rt.executor(), {{a, "one", {}}, {b, "two", {}}, {a, "three", {}}, {gone, "x", {}}});
  ASSERT_TRUE(testing::eventually([&] { return audit().size() >= audits + 3; }));
  EXPECT_EQ(trace_lines("alpha"), (std::vector<std::string>{"alpha start", "alpha end", "alpha start", "alpha end"}));
  EXPECT_EQ(kernel->registry().get(a)->turn_stats.turns_ok, 2u);
  ASSERT_TRUE(testing::eventually([&] { return logs.has("warning Trigger dispatch failed: "); }));
  EXPECT_TRUE(
      logs.has("warning Trigger dispatch failed: Agent not found: " + gone.to_string() + " agent=" + gone.to_string()));
  EXPECT_TRUE(testing::eventually([&] {
    return !kernel->turn_state().agent_turn_inflight.get(a) && !kernel->turn_state().agent_turn_inflight.get(gone);
  }));
}

}  // namespace
}  // namespace kestovan::kernel
