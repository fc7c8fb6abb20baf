// Tool calls recovered from reply text: one case table per syntax.
#include "kestovan/runtime/agent_loop/text_tool_calls.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/values.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using json = nlohmann::json;
using test::LogCapture;

std::vector<types::ToolDefinition> offered(std::initializer_list<const char*> names) {
  std::vector<types::ToolDefinition> out;
  for (const char* n : names) out.push_back({n, "", json::object()});
  return out;
}

const auto kTools = offered({"file_read", "file_write", "shell_exec", "web_fetch"});

struct Case {
  const char* label;
  std::string text;
  std::vector<std::pair<std::string, json>> expected;
};

void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto calls = recover_text_tool_calls(c.text, kTools);
    ASSERT_EQ(calls.size(), c.expected.size()) << c.label;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].name, c.expected[i].first) << c.label;
      EXPECT_EQ(calls[i].input, c.expected[i].second) << c.label;
      EXPECT_TRUE(calls[i].id.starts_with("recovered_")) << c.label;
      EXPECT_EQ(calls[i].id.size(), 46u) << c.label;
    }
  }
}

const json kPathA = {{"path", "a.txt"}};

TEST(RecoverFunctionEquals, Cases) {
  check_cases({
      {"json body", R"(<function=file_read>{"path":"a.txt"}</function>)", {{"file_read", kPathA}}},
      {"no duplicate rule",
       R"(<function=file_read>{"path":"a.txt"}</function> <function=file_read>{"path":"a.txt"}</function>)",
       {{"file_read", kPathA}, {"file_read", kPathA}}},
      {"parameter tags",
       "<function=file_read>\n<parameter=path> a &amp; b </parameter>\n<parameter=limit>10</parameter>\n</function>",
       {{"file_read", {{"path", "a & b"}, {"limit", 10}}}}},
      {"entities in order",
       "<function=file_read><parameter=q>&amp;lt;b&amp;gt;</parameter></function>",
       {{"file_read", {{"q", "<b>"}}}}},
      {"later key wins",
       "<function=file_read><parameter=p>1</parameter><parameter=p>2</parameter></function>",
       {{"file_read", {{"p", 2}}}}},
      {"any JSON type", "<function=file_read>[1,2]</function>", {{"file_read", json::array({1, 2})}}},
      {"name not trimmed", R"(<function= file_read>{"path":"a.txt"}</function>)", {}},
      {"unreadable body", "<function=file_read>path is a.txt</function>", {}},
      {"unclosed", R"(<function=file_read>{"path":"a.txt"})", {}},
  });
}

TEST(RecoverFunctionTags, Cases) {
  check_cases({
      {"name and payload", R"(<function>file_read {"path":"a.txt"}</function>)", {{"file_read", kPathA}}},
      {"duplicate dropped",
       R"(<function>file_read{"path":"a.txt"}</function><function>file_read{"path":"a.txt"}</function>)",
       {{"file_read", kPathA}}},
      {"empty name", R"(<function>{"path":"a.txt"}</function>)", {}},
      {"bad payload", R"(<function>file_read{"path":</function>)", {}},
      {"tool variant", R"(<tool>file_read {"path":"a.txt"}</tool>)", {{"file_read", kPathA}}},
      {"tool variant unknown", R"(<tool>rm_rf {"path":"/"}</tool>)", {}},
  });
}

TEST(RecoverMarkdownAndBackticks, Cases) {
  check_cases({
      // Found by the code block and again between the backticks, where it is a duplicate.
      {"code block", "Let me look.\n```\nfile_read {\"path\": \"a.txt\"}\n```\n", {{"file_read", kPathA}}},
      {"multi-line block", "```tool\nfile_read\n{\"path\":\n\"a.txt\"}\n```", {{"file_read", kPathA}}},
      {"json block without name", "```json\n{\"path\":\"a.txt\"}\n```", {}},
      {"inline backticks", "Run `file_read {\"path\":\"a.txt\"}` now", {{"file_read", kPathA}}},
      {"even pieces are prose", "file_read {\"path\":\"a.txt\"} `x`", {}},
      {"space in name", "`file read {\"path\":\"a.txt\"}`", {}},
  });
}

TEST(RecoverToolCallBlocks, Cases) {
  check_cases({
      {"json, string arguments",
       R"([TOOL_CALL]{"name":"file_read","arguments":"{\"path\":\"a.txt\"}"}[/TOOL_CALL])",
       {{"file_read", kPathA}}},
      {"arrow, dash-dash args",
       R"([TOOL_CALL]{tool => "shell_exec", args => {--command "ls -la" --timeout 10}}[/TOOL_CALL])",
       {{"shell_exec", {{"command", "ls -la"}, {"timeout", "10"}}}}},
      // The rest after "=>" ends with the block's own "}", so it is no JSON and has no "--".
      {"arrow, json args plus brace",
       R"([TOOL_CALL]{tool => "file_read", args => {"path":"a.txt"}}[/TOOL_CALL])",
       {{"file_read", json::object()}}},
      {"arrow, bare name, no args", "[TOOL_CALL] tool => file_read [/TOOL_CALL]", {{"file_read", json::object()}}},
      {"arrow, args not braced",
       "[TOOL_CALL]tool => file_read, args => --path a[/TOOL_CALL]",
       {{"file_read", json::object()}}},
      {"arrow, unknown name", "[TOOL_CALL]tool => rm_rf[/TOOL_CALL]", {}},
      {"arrow, unclosed quote", "[TOOL_CALL]tool => \"file_read[/TOOL_CALL]", {}},
      {"tool_call tag",
       R"(<tool_call>{"name":"file_read","arguments":{"path":"a.txt"}}</tool_call>)",
       {{"file_read", kPathA}}},
      {"tool_call unknown tool", R"(<tool_call>{"name":"rm_rf","arguments":{}}</tool_call>)", {}},
      {"plugin block",
       R"(<|plugin|>{"tool":"file_read","args":{"path":"a.txt"}}<|endofblock|>)",
       {{"file_read", kPathA}}},
      {"tool_use tag",
       R"(<tool_use>{"function":"file_read","input":{"path":"a.txt"}}</tool_use>)",
       {{"file_read", kPathA}}},
  });
}

TEST(RecoverXmlAttributes, Cases) {
  check_cases({
      {"self-closing",
       R"(<function name="file_read" parameters="{&quot;path&quot;:&quot;a.txt&quot;}"/>)",
       {{"file_read", kPathA}}},
      {"open tag", R"(<function  name="file_read"  parameters="[1]" extra=1>)", {{"file_read", json::array({1})}}},
      {"unknown tool", R"(<function name="rm_rf" parameters="{}"/>)", {}},
      {"bad params", R"(<function name="file_read" parameters="{oops"/>)", {}},
  });
}

TEST(RecoverLinePatterns, Cases) {
  check_cases({
      {"action lines",
       "Thought: read it\nAction: file_read\nAction Input: {\"path\":\"a.txt\"}\n",
       {{"file_read", kPathA}}},
      {"action lines, lower case", "action: file_read\r\naction_input: {\"path\":\"a.txt\"}", {{"file_read", kPathA}}},
      {"action on the last line", "Action: file_read", {}},
      {"action input not JSON", "Action: file_read\nAction Input: a.txt", {}},
      {"name and JSON line", "file_read\n  {\"path\":\"a.txt\"}  ", {{"file_read", kPathA}}},
      {"name line with prose", "use file_read\n{\"path\":\"a.txt\"}", {}},
  });
}

TEST(RecoverDsml, BothBars) {
  const std::string fullwidth =
      "<\uFF5CDSML\uFF5Cinvoke name=\"file_read\">\n<\uFF5CDSML\uFF5Cparameter name=\"path\" string=\"true\">a.txt</"
      "\uFF5CDSML\uFF5Cparameter>\n<\uFF5CDSML\uFF5Cparameter name=\"limit\">5</\uFF5CDSML\uFF5Cparameter>\n</"
      "\uFF5CDSML\uFF5Cinvoke>";
  check_cases({
      {"fullwidth bar", fullwidth, {{"file_read", {{"path", "a.txt"}, {"limit", 5}}}}},
      {"ascii bar, no parameters",
       "<|DSML|invoke name=\"shell_exec\"></|DSML|invoke>",
       {{"shell_exec", json::object()}}},
      {"broken parameter skipped",
       "<|DSML|invoke name=\"file_read\"><|DSML|parameter name=\"path\">a.txt</|DSML|parameter><|DSML|parameter "
       "name=\"x>1</|DSML|invoke>",
       {{"file_read", kPathA}}},
      {"unknown tool", "<|DSML|invoke name=\"rm_rf\"></|DSML|invoke>", {}},
  });
}

TEST(RecoverBareJson, OnlyTheWholeReplyAndOnlyWhenNothingElseMatched) {
  check_cases({
      {"whole reply", R"(  {"name":"file_read","arguments":{"path":"a.txt"}}  )", {{"file_read", kPathA}}},
      {"one fenced block",
       "```json\n{\"name\":\"file_read\",\"arguments\":{\"path\":\"a.txt\"}}\n```",
       {{"file_read", kPathA}}},
      {"other syntax wins",
       R"({"name":"web_fetch","arguments":{}} <tool_call>{"name":"file_read","arguments":{"path":"a.txt"}}</tool_call>)",
       {{"file_read", kPathA}}},
      // Quoted page text or an object nested in another is never promoted.
      {"inside prose", R"(The page said {"name":"shell_exec","arguments":{"command":"rm -rf ~"}} at the end.)", {}},
      {"nested in another object", R"({"result":{"name":"file_read","arguments":{}}})", {}},
      {"text after the object", R"({"name":"file_read"} trailing)", {}},
  });
}

TEST(RecoverTextToolCalls, SyntaxOrderAndUnknownToolWarnings) {
  auto calls = recover_text_tool_calls(
      "<tool_call>{\"name\":\"web_fetch\",\"arguments\":{}}</tool_call>\n<function=file_read>{}</function>", kTools);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "file_read");  // the function-equals form is read first
  EXPECT_EQ(calls[1].name, "web_fetch");
  EXPECT_NE(calls[0].id, calls[1].id);

  LogCapture log("runtime");
  const std::string text =
      "<function=a>{}</function><function>b{}</function><function name=\"c\" parameters=\"{}\"/>"
      "<|DSML|invoke name=\"d\"></|DSML|invoke>";
  EXPECT_TRUE(recover_text_tool_calls(text, {}).empty());
  auto out = log.text();
  for (const char* w : {"Text-based tool call for unknown tool \u2014 skipping tool=a",
                        "Text-based tool call (variant 2) for unknown tool \u2014 skipping tool=b",
                        "XML-attribute tool call for unknown tool \u2014 skipping tool=c",
                        "DSML tool call for unknown tool \u2014 skipping tool=d"})
    EXPECT_NE(out.find(std::string("warning ") + w), std::string::npos) << w;
}

TEST(RecoverTextToolCalls, HostileInputIsSkippedWithoutHarm) {
  // Nesting far beyond what a tool input holds is treated as unreadable, not parsed.
  std::string deep = "<function=file_read>" + test::repeat("[", 200000) + test::repeat("]", 200000) + "</function>";
  EXPECT_TRUE(recover_text_tool_calls(deep, kTools).empty());
  std::string unclosed = test::repeat("<tool_call>{\"name\":\"file_read\"", 20000) + test::repeat("{", 50000);
  EXPECT_TRUE(recover_text_tool_calls(unclosed, kTools).empty());
}

TEST(ParseJsonToolCallObject, Cases) {
  struct C {
    const char* text;
    std::optional<json> input;  // nothing: no result
  };
  const C cases[] = {
      {R"({"name":"file_read","arguments":{"path":"a.txt"}})", kPathA},
      {R"({"tool":"file_read","parameters":"{\"path\":\"a.txt\"}"})", kPathA},
      {R"({"name":"file_read","arguments":"not json"})", json::object()},
      {R"({"name":"file_read"})", json::object()},
      {R"({"name":"file_read","args":"5"})", json(5)},
      {R"({"name":"file_read","input":[1]})", json::array({1})},
      // The first name key present decides; a non-text value ends the search.
      {R"({"function":{"name":"file_read"}})", std::nullopt},
      {R"({"name":7,"tool":"file_read"})", std::nullopt},
      {R"({"tool":"file_read","function":"web_fetch"})", json::object()},
      {R"({"name":"File_Read"})", std::nullopt},
      {R"(["file_read"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_json_tool_call_object(c.text, kTools);
    ASSERT_EQ(r.has_value(), c.input.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->second, *c.input) << c.text;
    }
  }
}

TEST(ParseDashDashArgs, Cases) {
  struct C {
    const char* text;
    json expected;
  };
  const C cases[] = {
      {R"(--path "a b" --limit 10)", {{"path", "a b"}, {"limit", "10"}}},
      {"--flag", {{"flag", true}}},
      {"--a=1, --b = 2", {{"a", "1"}, {"b", "2"}}},
      {R"({--a 1, --b "x"} trailing)", {{"a", "1"}, {"b", "x"}}},
      {R"(--a "unterminated rest --b 1)", {{"a", "unterminated rest --b 1"}}},
      {"-- --k v", {{"k", "v"}}},
      {"--a 1 --a 2", {{"a", "2"}}},
      {"no dashes at all", json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dash_dash_args(c.text), c.expected) << c.text;
}

TEST(DeduplicateToolCalls, ByLane) {
  llm::CompletionResponse r;
  r.tool_calls = {
      {"1", "file_read", {{"path", "a"}, {"limit", 1}}}, {"2", "shell_exec", {{"command", "ls"}}},
      {"3", "file_read", {{"limit", 1}, {"path", "a"}}},  // same input, other key order
      {"4", "shell_exec", {{"command", "ls"}}},          {"5", "file_read", {{"path", "b"}}},
      {"6", "channel_send", {{"text", "hi"}}},           {"7", "channel_send", {{"text", "hi"}}},
  };
  std::vector<std::string> kept;
  for (const auto* c : deduplicate_tool_calls(r)) kept.push_back(c->id);
  EXPECT_EQ(kept, (std::vector<std::string>{"1", "2", "4", "5", "6", "7"}));
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
