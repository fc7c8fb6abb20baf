#include "kestovan/runtime/tools/build_diagnostics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "agent_loop/fakes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::tools {
namespace {

using nlohmann::json;
using types::ContentBlock;

const std::string kCargoHeader = "[Structured build diagnostics \u2014 cargo/rustc]\n";
const std::string kTsHeader = "[Structured build diagnostics \u2014 TypeScript/tsc]\n";

ContentBlock shell_result(std::string content, std::string tool = "shell_exec") {
  return ContentBlock::ToolResult{"id", std::move(tool), std::move(content), false};
}

std::string text_of(const ContentBlock& b) {
  const auto* t = b.get_if<ContentBlock::Text>();
  return t ? t->text : "<not text>";
}

TEST(BuildDiagnostics, Switches) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{" TRUE ", true},
                                         {"Yes", true},
                                         {"on", true},
                                         {"1", true},
                                         {"2", false},
                                         {"enabled", false},
                                         {"", false},
                                         {std::nullopt, false}}) {
    test::EnvGuard g("KESTOVAN_ATTACH_CARGO_DIAGNOSTICS", c.value);
    EXPECT_EQ(truthy_env("KESTOVAN_ATTACH_CARGO_DIAGNOSTICS"), c.on) << c.value.value_or("<unset>");
  }
}

TEST(BuildDiagnostics, CargoOutput) {
  struct Case {
    std::string output;
    std::vector<BuildDiagnostic> expected;
  };
  const std::vector<Case> cases = {
      {"error[E0308]: mismatched types\n  |\n   --> src/main.rs:4:18\n", {{"mismatched types", "src/main.rs", 4}}},
      {"error: bad thing\r\n --> src/lib.rs:7\r\n", {{"bad thing", "src/lib.rs", 7}}},
      // A location without a number gives nothing and the search goes on within the window.
      {"error: x\n --> src/lib.rs\n --> src/ok.rs:3:1\n", {{"x", "src/ok.rs", 3}}},
      {"error: could not compile\n" + std::string(11, '\n') + " --> too/far.rs:1:1\n", {{"could not compile", {}, {}}}},
      {"errors occurred\nwarning: unused variable\n --> a.rs:1:1\n", {}},
      {"error:no-space\n", {{"error:no-space", {}, {}}}},
      {"  error: first\nerror: second\n --> b.rs:2:2\n", {{"first", "b.rs", 2}, {"second", "b.rs", 2}}},
      {"error: big\n --> c.rs:99999999999:1\n", {{"big", "c.rs", {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cargo_rustc_output(c.output), c.expected) << c.output;
}

TEST(BuildDiagnostics, TypeScriptOutput) {
  struct Case {
    std::string output;
    std::vector<BuildDiagnostic> expected;
  };
  const std::vector<Case> cases = {
      {"src/app.ts(12,5): error TS2304: Cannot find name 'x'.", {{"2304: Cannot find name 'x'.", "src/app.ts", 12}}},
      {"  src/view.tsx(+3,1): error TS2322: Type.\r\n", {{"2322: Type.", "src/view.tsx", 3}}},
      {"src/app.ts:12:5 - error TS2304: Cannot find name 'x'.", {}},
      {"src/app.js(12,5): error TS2304: x", {}},
      {"src/app.ts(12): error TS2304: x", {}},
      {"src/app.ts(x,5): error TS2304: x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_typescript_compiler_output(c.output), c.expected) << c.output;
}

TEST(BuildDiagnostics, BlocksCapsAndAppending) {
  std::vector<BuildDiagnostic> many;
  for (int i = 0; i < 41; ++i) many.push_back({"e" + std::to_string(i), "f.rs", static_cast<std::uint32_t>(i)});
  const std::string block = format_diagnostics_block(kCargoHeader, many);
  EXPECT_TRUE(block.starts_with(kCargoHeader + "- f.rs:0: e0\n"));
  EXPECT_TRUE(block.ends_with("- f.rs:39: e39\n\u2026 and 1 more\n")) << block;
  EXPECT_EQ(format_diagnostics_block("H\n", {{"m", "only-file", {}}, {"n", {}, {}}}), "H\n- only-file: m\n- n\n");

  const std::string long_text(5000, 'x');
  EXPECT_EQ(truncate_diagnostic_supplement(long_text, std::nullopt), long_text);
  context::ContextBudget big;  // 200k tokens: cap max(120000 / 8, 2048) = 15000
  EXPECT_EQ(truncate_diagnostic_supplement(long_text, big), long_text);
  context::ContextBudget small{1000, 2.0, 4.0};  // per-result 600, single max 1000: cap 1000
  EXPECT_EQ(truncate_diagnostic_supplement(long_text, small),
            std::string(880, 'x') + "\n\n[Structured diagnostics truncated \u2014 1000 byte cap]");
  context::ContextBudget tiny{100, 2.0, 4.0};  // single max 100, below the 120 kept for the marker
  EXPECT_EQ(truncate_diagnostic_supplement(long_text, tiny),
            "\n\n[Structured diagnostics truncated \u2014 100 byte cap]");

  test::EnvGuard cargo("KESTOVAN_ATTACH_CARGO_DIAGNOSTICS", "1");
  test::EnvGuard ts("KESTOVAN_ATTACH_TYPESCRIPT_DIAGNOSTICS", "yes");
  std::vector<ContentBlock> blocks = {
      shell_result("Compiling app\nerror[E0425]: cannot find value\n --> src/main.rs:2:5\n"),
      shell_result("error: not from a shell", "file_read"),
      shell_result("$ npx tsc\nsrc/a.ts(1,2): error TS1005: ';' expected."),
      shell_result("cargo build finished, no errors"),
  };
  maybe_append_diagnostic_supplements(blocks, big);
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(text_of(blocks[4]), kCargoHeader + "- src/main.rs:2: cannot find value\n");
  EXPECT_EQ(text_of(blocks[5]), kTsHeader + "- src/a.ts:1: 1005: ';' expected.\n");
  EXPECT_FALSE(blocks[4].get_if<ContentBlock::Text>()->provider_metadata);

  std::vector<ContentBlock> quiet = {shell_result("cargo test: all passed")};
  maybe_append_diagnostic_supplements(quiet, big);
  EXPECT_EQ(quiet.size(), 1u);
  test::EnvGuard off("KESTOVAN_ATTACH_CARGO_DIAGNOSTICS", "0");
  std::vector<ContentBlock> off_blocks = {shell_result("error: x\n")};
  maybe_append_diagnostic_supplements(off_blocks, big);
  EXPECT_EQ(off_blocks.size(), 1u);
}

using agent_loop::fakes::FakeKernel;

TEST(EditorBridge, PayloadsAgesAndOneShotConsumption) {
  const auto agent = *types::AgentId::from_str("0e2c4d6f-1a2b-4c3d-8e9f-0123456789ab");
  const std::string key = "kestovan:editor_bridge:0e2c4d6f-1a2b-4c3d-8e9f-0123456789ab";
  const std::int64_t now = now_unix_ms();
  struct Case {
    std::string name;
    json payload;
    std::optional<std::string> max_age;
    std::string expected_prefix;  // empty: nothing injected
  };
  const std::vector<Case> cases = {
      {"object",
       {{"active_uri", "file:///a.rs"}, {"selection", "fn x()"}, {"workspace_root", "/w"}},
       std::nullopt,
       "[Editor bridge \u2014 one-shot context from external IDE]\nWorkspace root: /w\nActive URI: file:///a.rs\n"
       "Selection:\nfn x()\n"},
      {"uri fallback",
       {{"uri", "file:///b.rs"}},
       std::nullopt,
       "[Editor bridge \u2014 one-shot context from external IDE]\nActive URI: file:///b.rs\n"},
      {"string", "just text", std::nullopt, "[Editor bridge]\njust text\n"},
      {"nothing to show", {{"selection", ""}, {"workspace_root", "/w"}}, std::nullopt, ""},
      {"other type", json::array({1}), std::nullopt, ""},
      {"age 300 of 300",
       {{"uri", "u"}, {"received_at_ms", now - 300'400}},
       "300",
       "[Editor bridge \u2014 one-shot context from external IDE]\nPayload age: 300s (received_at_ms=" +
           std::to_string(now - 300'400) + ")\n"},
      {"age 301 of 300", {{"uri", "u"}, {"received_at_ms", now - 301'500}}, "300", ""},
      {"limit 0 shows all", {{"uri", "u"}, {"received_at_ms", now - 9'000'000}}, "0", "[Editor bridge \u2014"},
      {"limit 5m shows all", {{"uri", "u"}, {"received_at_ms", now - 9'000'000}}, "5m", "[Editor bridge \u2014"},
      {"float stamp has no age",
       {{"uri", "u"}, {"received_at_ms", 1.5}},
       "1",
       "[Editor bridge \u2014 one-shot context from external IDE]\nActive URI: u\n"},
  };
  test::EnvGuard on("KESTOVAN_EDITOR_BRIDGE_INJECT", "on");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard age("KESTOVAN_EDITOR_BRIDGE_MAX_AGE_SEC", c.max_age);
    FakeKernel kernel;
    kernel.kv[key] = c.payload;
    std::vector<types::Message> messages = {types::Message::user("first"), types::Message::assistant("ok"),
                                            types::Message::user("fix it")};
    inject_editor_bridge_from_kernel(messages, &kernel, agent);
    EXPECT_EQ(kernel.kv[key], json::object());  // consumed whatever it held
    EXPECT_EQ(*messages[0].content.text(), "first");
    const std::string latest = *messages[2].content.text();
    if (c.expected_prefix.empty()) {
      EXPECT_EQ(latest, "fix it");
    } else {
      EXPECT_TRUE(latest.starts_with(c.expected_prefix)) << latest;
      EXPECT_TRUE(latest.ends_with("\nfix it")) << latest;
    }
  }
}

TEST(EditorBridge, BlocksSelectionCapAndWhenNothingIsDone) {
  const auto agent = *types::AgentId::from_str("0e2c4d6f-1a2b-4c3d-8e9f-0123456789ab");
  const std::string key = "kestovan:editor_bridge:0e2c4d6f-1a2b-4c3d-8e9f-0123456789ab";
  FakeKernel kernel;
  kernel.kv[key] = {{"selection", std::string(8000, 'a') + "\u00e9bc"}};
  std::vector<types::Message> messages;
  messages.push_back(
      types::Message{types::Role::User, types::MessageContent::Blocks{ContentBlock::Text{"question", std::nullopt}}});
  {
    test::EnvGuard off("KESTOVAN_EDITOR_BRIDGE_INJECT", std::nullopt);
    inject_editor_bridge_from_kernel(messages, &kernel, agent);
    EXPECT_EQ(kernel.stores(), 0);  // switched off: the payload stays
  }
  test::EnvGuard on("KESTOVAN_EDITOR_BRIDGE_INJECT", "1");
  inject_editor_bridge_from_kernel(messages, nullptr, agent);
  inject_editor_bridge_from_kernel(messages, &kernel, agent);
  const auto& blocks = *messages[0].content.blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(text_of(blocks[0]),
            "[Editor bridge \u2014 one-shot context from external IDE]\nSelection:\n" + std::string(8000, 'a') + "\n");
  EXPECT_EQ(text_of(blocks[1]), "question");

  // No user message: consumed, nothing shown. A failed recall: nothing written.
  kernel.kv[key] = "text";
  std::vector<types::Message> assistant_only = {types::Message::assistant("hi")};
  inject_editor_bridge_from_kernel(assistant_only, &kernel, agent);
  EXPECT_EQ(kernel.kv[key], json::object());
  EXPECT_EQ(*assistant_only[0].content.text(), "hi");
  const int stores = kernel.stores();
  kernel.recall_fails = true;
  inject_editor_bridge_from_kernel(messages, &kernel, agent);
  EXPECT_EQ(kernel.stores(), stores);
  EXPECT_EQ(messages[0].content.blocks()->size(), 2u);
}

}  // namespace
}  // namespace kestovan::runtime::tools
