#include "kestovan/channels/formatter/formatter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestovan/channels/bridge/agent_error.hpp"

namespace kestovan::channels {
namespace {

using types::OutputFormat;

struct FormatCase {
  std::string input;
  std::string expected;
};

void expect_format(OutputFormat format, const std::vector<FormatCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(format_for_channel(c.input, format), c.expected) << c.input;
}

TEST(FormatterTest, MarkdownPassesThroughByteForByte) {
  expect_format(OutputFormat::Markdown, {{"a\r\n**b** <c> & [d](e)\n", "a\r\n**b** <c> & [d](e)\n"}});
}

TEST(FormatterTest, TelegramHtmlBlocks) {
  expect_format(OutputFormat::TelegramHtml,
                {
                    {"", ""},
                    {"one\n\n\ntwo", "one\n\ntwo"},
                    {"one\r\ntwo\rthree", "one\ntwo\nthree"},
                    {"3. x\n7. y", "1. x\n2. y"},
                    {"It was\n2024. A year", "It was\n\n1. A year"},
                    {"####### seven\n#word", "####### seven\n#word"},
                    {"## Title ##", "<b>Title ##</b>"},
                    {"#\tTab", "#\tTab"},
                    {"text\n```py\nif a < b:\n  pass", "text\n\n<pre><code>if a &lt; b:\n  pass</code></pre>"},
                    {"```\n**x**\n```\nafter", "<pre><code>**x**</code></pre>\n\nafter"},
                    {">> quoted\n> *b*\nplain", "<blockquote>&gt; quoted\n<i>b</i></blockquote>\n\nplain"},
                    {"- a\n* **b**\n+ c\n-d", "\u2022 a\n\u2022 <b>b</b>\n\u2022 c\n\n-d"},
                    {"a **bold\nacross** lines", "a <b>bold\nacross</b> lines"},
                });
}

TEST(FormatterTest, TelegramInlineMarkup) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"**a** **b**", "<b>a</b> <b>b</b>"},
      {"`a` `b", "<code>a</code> `b"},
      {"`**x**`", "<code><b>x</b></code>"},
      {"[x](http://h/?a=1&b=2)", "<a href=\"http://h/?a=1&amp;b=2\">x</a>"},
      {"[a](u) and [b](v)", "<a href=\"u\">a</a> and <a href=\"v\">b</a>"},
      {"**a", "**a"},
      {"a***b", "a***b"},
      {"*it* ok", "<i>it</i> ok"},
      {"<b>&", "&lt;b&gt;&amp;"},
      // A quote in the target cannot end the attribute early.
      {"[x](a\"onclick=\"y)", "<a href=\"a&quot;onclick=&quot;y\">x</a>"},
      // An asterisk without a partner stays literal: no unclosed <i>.
      {"a * b", "a * b"},
      {"*a* *b", "<i>a</i> *b"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_inline_markdown(c.input), c.expected) << c.input;

  EXPECT_EQ(escape_html("\"q\" & <t>"), "\"q\" &amp; &lt;t&gt;");
  EXPECT_EQ(heading_text("### x "), "x ");
  EXPECT_EQ(heading_text("#"), std::nullopt);
  EXPECT_EQ(ordered_list_item("12) item"), "item");
  EXPECT_EQ(ordered_list_item("12.item"), std::nullopt);
}

TEST(FormatterTest, SlackMrkdwn) {
  expect_format(OutputFormat::SlackMrkdwn, {
                                               {"**bold** and *it*", "*bold* and *it*"},
                                               {"[a](u1) [b](u2)", "<u1|a> <u2|b>"},
                                               {"[note] see [a](u)", "<u|note] see [a>"},
                                               {"[unclosed and (x)", "[unclosed and (x)"},
                                               {"a < b & `c` # h", "a < b & `c` # h"},
                                           });
}

TEST(FormatterTest, PlainText) {
  expect_format(OutputFormat::PlainText, {
                                             {"a***b", "ab"},
                                             {"a * b", "a  b"},
                                             {"- x\n+ y\n* z", "- x\n+ y\n z"},
                                             {"**b** `c` [t](u)", "b c t (u)"},
                                             {"```py\ncode\n```", "py\ncode\n"},
                                             {"~~s~~ # h > q", "~~s~~ # h > q"},
                                             {"![i](p)", "!i (p)"},
                                         });
}

TEST(FormatterTest, WeComPlainRendering) {
  const std::vector<FormatCase> cases = {
      {"## Title ##", "Title"},
      {"| a | b |\n|---|:-:|\n| c |  |", "a    b\nc"},
      {"- [x] done\n* [ ] open\n- keep\n* star\n1. one", "done\nopen\n- keep\nstar\n1. one"},
      {"![](http://i/p.png) ![alt](u)", "http://i/p.png alt (u)"},
      {"see <https://x.y/z> and <b> <http://later>", "see https://x.y/z and <b> <http://later>"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"text\n```\n    indented  \n```\nafter", "text\n    indented\nafter"},
      {"> > nested **b** ~~s~~ __u__ snake_case `c`", "nested b s u snake_case c"},
      {"a\n---\n===\n--\nb", "a\nb"},
      {"[t](u) \r\n", "t (u)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_for_wecom(c.input, OutputFormat::PlainText), c.expected) << c.input;
  for (const auto format : {OutputFormat::Markdown, OutputFormat::TelegramHtml, OutputFormat::SlackMrkdwn}) {
    const std::string text = "## T\n**b** [l](u) <x>";
    EXPECT_EQ(format_for_wecom(text, format), format_for_channel(text, format));
  }
}

TEST(AgentErrorTest, KnownFailuresGetFixedTextsOthersTheirFirstShortSentence) {
  struct Case {
    std::string error;
    std::string reply;
  };
  const std::string long_error(250, 'x');
  const std::vector<Case> cases = {
      {"HTTP 429 from provider", "Rate limit reached, please try again later."},
      {"request id 14290", "Rate limit reached, please try again later."},
      {"Provider overloaded after timeout", "The AI service is temporarily overloaded, please try again shortly."},
      {"Your BILLING details", "Service temporarily unavailable."},
      {"maximum context exceeded", "Message too long, try a shorter request."},
      {"deadline passed", "Request timed out, please try again."},
      {"model_not_found: gpt-9", "The requested model is currently unavailable."},
      {"LLM driver error: disk is full", "Agent error: disk is full"},
      {"Agent error: disk is full", "Agent error: disk is full"},
      {"Parse failed. The reply held several sentences of detail after it", "Agent error: Parse failed."},
      {"Half. Half", "Agent error: Half. Half"},
      {long_error, "Something went wrong processing your request. Please try again."},
      {"bad {\"json\":1}", "Something went wrong processing your request. Please try again."},
      {"", "Agent error: "},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_agent_error(c.error), c.reply) << c.error;
}

}  // namespace
}  // namespace kestovan::channels
