#include "kestovan/runtime/context/loop_guard.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ctx = kestovan::runtime::context;
using Kind = ctx::LoopGuardVerdict::Kind;
using nlohmann::json;

namespace {

std::vector<Kind> run(ctx::LoopGuard& g, const std::string& tool, const json& input, int times) {
  std::vector<Kind> out;
  for (int i = 0; i < times; ++i) out.push_back(g.check(tool, input).kind);
  return out;
}

TEST(LoopGuard, IdenticalCallsWarnThenBlock) {
  ctx::LoopGuard g;
  auto kinds = run(g, "file_read", json{{"path", "a"}}, 5);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Allow, Kind::Allow, Kind::Warn, Kind::Warn, Kind::Block}));
  ctx::LoopGuard g2;
  run(g2, "file_read", json{{"path", "a"}}, 2);
  EXPECT_EQ(
      g2.check("file_read", json{{"path", "a"}}).message,
      "Warning: tool 'file_read' has been called 3 times with identical parameters. Consider a different approach.");
}

TEST(LoopGuard, WarningsRunOut) {
  ctx::LoopGuardConfig cfg;
  cfg.block_threshold = 100;
  ctx::LoopGuard g(cfg);
  auto kinds = run(g, "file_read", json{{"path", "a"}}, 6);
  EXPECT_EQ(kinds.back(), Kind::Block);
  EXPECT_EQ(kinds[4], Kind::Warn);

  // Polling: "kubectl get" multiplies the thresholds by 3.
  ctx::LoopGuard p;
  auto poll = run(p, "shell_exec", json{{"command", "kubectl get pods"}}, 12);
  EXPECT_EQ(poll[7], Kind::Allow);
  EXPECT_EQ(poll[8], Kind::Warn);
  EXPECT_EQ(poll[10], Kind::Warn);
  EXPECT_EQ(poll[11], Kind::Block);

  ctx::LoopGuard plix(cfg);
  auto plixk = run(plix, "mcp_plix_plix_validate", json{{"code", "x"}}, 12);
  EXPECT_EQ(std::count(plixk.begin(), plixk.end(), Kind::Block), 0);
}

TEST(LoopGuard, CircuitBreaker) {
  ctx::LoopGuard g;
  for (int i = 0; i < 30; ++i) g.check("t", json{{"i", i}});
  auto v = g.check("t", json{{"i", 99}});
  EXPECT_EQ(v.kind, Kind::CircuitBreak);
  EXPECT_EQ(v.message, "Circuit breaker: exceeded 30 total tool calls in this loop. The agent appears to be stuck.");
}

TEST(LoopGuard, PingPongCycles) {
  ctx::LoopGuard g;
  json a{{"op", "status"}}, b{{"op", "wait"}};  // both polling by their input text
  std::vector<Kind> kinds;
  for (int i = 0; i < 3; ++i) {
    kinds.push_back(g.check("job_status", a).kind);
    kinds.push_back(g.check("job_wait", b).kind);
  }
  EXPECT_EQ(kinds.back(), Kind::Block);
  ctx::LoopGuard g3;
  ctx::LoopGuardVerdict last;
  for (int i = 0; i < 3; ++i)
    for (const char* t : {"x_status", "y_status", "z_status"}) last = g3.check(t, json{{"q", "poll"}});
  EXPECT_EQ(last.kind, Kind::Block);
  EXPECT_EQ(last.message,
            "Ping-pong detected: tools 'x_status', 'y_status', 'z_status' are cycling repeatedly. Break the cycle by "
            "trying a different approach.");
  // Non-polling alternation is caught as identical calls first.
  ctx::LoopGuard n;
  std::vector<Kind> nk;
  for (int i = 0; i < 3; ++i) {
    nk.push_back(n.check("read_a", json{{"p", 1}}).kind);
    nk.push_back(n.check("read_b", json{{"p", 2}}).kind);
  }
  EXPECT_EQ(nk[4], Kind::Warn);
  EXPECT_EQ(nk[5], Kind::Warn);
}

TEST(LoopGuard, RepeatedOutcomeBlocksNextCheck) {
  ctx::LoopGuard g;
  json in{{"path", "x"}};
  EXPECT_EQ(g.check("file_read", in).kind, Kind::Allow);
  EXPECT_FALSE(g.record_outcome("file_read", in, "same"));
  EXPECT_TRUE(g.record_outcome("file_read", in, "same"));
  EXPECT_EQ(g.record_outcome("file_read", in, "same"),
            "Tool 'file_read' is returning identical results \xE2\x80\x94 the approach isn't working.");
  auto v = g.check("file_read", in);
  EXPECT_EQ(v.kind, Kind::Block);
  EXPECT_TRUE(v.message.starts_with("Blocked: tool 'file_read' is returning identical results repeatedly."));
}

TEST(LoopGuard, OutcomeComparesFirst1000Bytes) {
  ctx::LoopGuard g;
  std::string big(1000, 'a');
  EXPECT_FALSE(g.record_outcome("t", json::object(), big + "tail1"));
  EXPECT_TRUE(g.record_outcome("t", json::object(), big + "tail2"));
}

TEST(LoopGuard, HashIgnoresKeyOrder) {
  EXPECT_EQ(ctx::LoopGuard::compute_hash("t", json::parse(R"({"a":1,"b":2})")),
            ctx::LoopGuard::compute_hash("t", json::parse(R"({"b":2,"a":1})")));
  EXPECT_EQ(ctx::LoopGuard::compute_hash("t", json::object()).size(), 64u);
}

TEST(LoopSummary, UnderlyingErrors) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {R"({"error_kind":"not_found","path":"a.txt","tool_name":"file_read","detail":"no such file"})",
       "not_found \xE2\x80\x94 path=a.txt \xE2\x80\x94 tool=file_read \xE2\x80\x94 no such file"},
      {R"({"x":1})", "error"},
      {std::string(400, 'e'), std::string(360, 'e') + "\xE2\x80\xA6"},
      {"   Blocked: tool 'x'", std::nullopt},
      {"  \n\n[LOOP GUARD] note", std::nullopt},
      {"blocked: lower case", "blocked: lower case"},
      {"disk full\n\n[LOOP GUARD] repeated", "disk full"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx::extract_underlying_error(c.in), c.out) << c.in;
  EXPECT_TRUE(ctx::is_loop_guard_hard_stop_content("  Blocked: x"));
  EXPECT_FALSE(ctx::is_loop_guard_hard_stop_content("blocked: x"));
}

TEST(LoopSummary, Memo) {
  ctx::LoopBlockMemo memo;
  EXPECT_EQ(memo.render_summary(4).size(), 237u);
  memo.observe("file_read", "fine", false);
  EXPECT_FALSE(memo.last_tool);
  memo.observe("file_read", R"({"error":"missing"})", true);
  EXPECT_TRUE(memo.render_summary(4).starts_with(
      "I stopped retrying after my tool calls were blocked by the loop guard for 4 consecutive iterations."));
  EXPECT_NE(memo.render_summary(4).find("from `file_read`: missing\n\nLikely root cause"), std::string::npos);
}

}  // namespace
