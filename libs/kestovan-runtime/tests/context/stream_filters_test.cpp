#include "kestovan/runtime/context/stream_filters.hpp"

#include <gtest/gtest.h>

#include "kestovan/runtime/context/hooks.hpp"
#include "support/temp_dir.hpp"

namespace ctx = kestovan::runtime::context;
using K = ctx::FilterAction::Kind;

TEST(ThinkFilter, TagsSplitAcrossDeltas) {
  ctx::StreamingThinkFilter f;
  std::vector<ctx::FilterAction> all;
  for (auto d : {"Hello <thi", "nk>plan</th", "ink> tail"}) {
    auto a = f.process(d);
    all.insert(all.end(), a.begin(), a.end());
  }
  auto rest = f.flush();
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, (std::vector<ctx::FilterAction>{{K::Text, "Hello "}, {K::Thinking, "plan"}, {K::Text, " tail"}}));
}

TEST(ThinkFilter, HeldBytesAndUnclosedBlocks) {
  ctx::StreamingThinkFilter f;
  EXPECT_EQ(f.process("a <"), (std::vector<ctx::FilterAction>{{K::Text, "a "}}));
  EXPECT_EQ(f.process("b"), (std::vector<ctx::FilterAction>{{K::Text, "<b"}}));
  EXPECT_EQ(f.process("<THINK>x<think attr>"), (std::vector<ctx::FilterAction>{{K::Text, "<THINK>x<think attr>"}}));
  ctx::StreamingThinkFilter g;
  EXPECT_EQ(g.process("<think>unfinished"), (std::vector<ctx::FilterAction>{{K::Thinking, "unfinished"}}));
  EXPECT_TRUE(g.flush().empty());
  ctx::StreamingThinkFilter h;
  auto a = h.process("<think>half </thi");
  EXPECT_EQ(a, (std::vector<ctx::FilterAction>{{K::Thinking, "half "}}));
  EXPECT_EQ(h.flush(), (std::vector<ctx::FilterAction>{{K::Thinking, "</thi"}}));
}

TEST(ReplyDirectives, KnownDirectivesOnly) {
  struct Case {
    std::string in;
    std::string visible;
    ctx::DirectiveSet set;
  } cases[] = {
      {"First. [[reply: msg-42 ]] Second.", "First.  Second.", {"msg-42", false, false}},
      {"[[silent]]", "", {std::nullopt, false, true}},
      {"[[@current]] hi", "hi", {std::nullopt, true, false}},
      {"[[reply: a]][[reply: b]]x", "x", {"b", false, false}},
      {"if [[ -f x ]]; then echo; fi", "if [[ -f x ]]; then echo; fi", {}},
      {"matrix [[1,2]] ok", "matrix [[1,2]] ok", {}},
      {"[[Silent]] hey", "[[Silent]] hey", {}},
      {"a [ b [c", "a [ b [c", {}},
      {"open [[ never closed", "open [[ never closed", {}},
  };
  for (const auto& c : cases) {
    auto [visible, set] = ctx::reply_directives::parse_directives(c.in);
    EXPECT_EQ(visible, c.visible) << c.in;
    EXPECT_EQ(set, c.set) << c.in;
  }
}

TEST(ReplyDirectives, LongBracketRunsPassThroughInOneScan) {
  // Each of these took time quadratic in its length before; at 1 MiB that was minutes.
  const std::size_t n = std::size_t{1} << 20;
  std::string spaces(n, ' ');
  const std::string inputs[] = {
      std::string(n, '['),
      std::string(n, '[') + "x]]",
      std::string(n / 4, '[') + spaces + "]]",
      [&] {
        std::string s;
        for (std::size_t i = 0; i < n / 8; ++i) s += "[[silent";
        return s + spaces + "x]]";
      }(),
  };
  for (const auto& in : inputs) {
    ctx::StreamingDirectiveAccumulator acc;
    EXPECT_EQ(acc.consume(in, true), in);
    EXPECT_EQ(acc.directives(), ctx::DirectiveSet{});
  }
  // A directive at the end of a long run is still found.
  auto [visible, set] = ctx::reply_directives::parse_directives(std::string(n, '[') + "[[silent]]");
  EXPECT_EQ(visible, std::string(n, '['));
  EXPECT_TRUE(set.silent);
}

TEST(ReplyDirectives, StreamingHoldsShortOpenings) {
  ctx::StreamingDirectiveAccumulator acc;
  EXPECT_EQ(acc.consume("hello [[sil", false), "hello ");
  EXPECT_EQ(acc.consume("ent]] world", false), " world");
  EXPECT_TRUE(acc.directives().silent);
  EXPECT_EQ(acc.consume("x [[", true), "x [[");
}

TEST(ReplyDirectives, Silence) {
  ctx::DirectiveSet none;
  EXPECT_TRUE(ctx::reply_directives::assistant_intended_silent("  NO_REPLY \n", none));
  EXPECT_FALSE(ctx::reply_directives::assistant_intended_silent("no_reply", none));
  EXPECT_TRUE(ctx::reply_directives::assistant_intended_silent("[SILENT]", none));
  auto [text, set] = ctx::reply_directives::parse_directives("[[silent]]");
  EXPECT_TRUE(ctx::reply_directives::assistant_intended_silent(text, set));
}

namespace {
struct Recorder : ctx::HookHandler {
  std::vector<std::string>* log;
  std::string name;
  bool fail;
  Recorder(std::vector<std::string>* l, std::string n, bool f) : log(l), name(std::move(n)), fail(f) {}
  std::expected<void, std::string> on_event(const ctx::HookContext&) override {
    log->push_back(name);
    if (fail) return std::unexpected(name + " says no");
    return {};
  }
};
}  // namespace

TEST(TurnHooks, BeforeToolCallVetoesOthersOnlyLog) {
  using kestovan::types::HookEvent;
  ctx::HookRegistry reg;
  ctx::HookContext c;
  EXPECT_TRUE(reg.fire(c));
  std::vector<std::string> calls;
  reg.add(HookEvent::BeforeToolCall, std::make_shared<Recorder>(&calls, "first", true));
  reg.add(HookEvent::BeforeToolCall, std::make_shared<Recorder>(&calls, "second", false));
  auto r = reg.fire(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "first says no");
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  calls.clear();
  reg.add(HookEvent::AgentLoopEnd, std::make_shared<Recorder>(&calls, "a", true));
  reg.add(HookEvent::AgentLoopEnd, std::make_shared<Recorder>(&calls, "b", false));
  c.event = HookEvent::AgentLoopEnd;
  EXPECT_TRUE(reg.fire(c));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
}

TEST(TurnHooks, SeedingSwitch) {
  for (const char* on : {" TRUE ", "Yes", "1"}) {
    kestovan::test::EnvGuard g("KESTOVAN_DISABLE_LOOP_RECOVERY_SEEDS", on);
    EXPECT_TRUE(ctx::loop_recovery_seeds::seeding_disabled_via_env()) << on;
  }
  for (const char* off : {"0", "false", "enabled", ""}) {
    kestovan::test::EnvGuard g("KESTOVAN_DISABLE_LOOP_RECOVERY_SEEDS", off);
    EXPECT_FALSE(ctx::loop_recovery_seeds::seeding_disabled_via_env()) << off;
  }
  kestovan::test::EnvGuard unset("KESTOVAN_DISABLE_LOOP_RECOVERY_SEEDS", std::nullopt);
  EXPECT_FALSE(ctx::loop_recovery_seeds::seeding_disabled_via_env());
}
