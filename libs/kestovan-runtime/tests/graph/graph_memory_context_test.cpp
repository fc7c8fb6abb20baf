// The budgets and formatting the prompt memory sections are filled with.

#include "kestovan/runtime/graph/graph_memory_context.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kestovan::runtime::graph {
namespace {

std::vector<std::pair<std::string, base::Uuid>> lines_of(std::vector<std::string> texts) {
  std::vector<std::pair<std::string, base::Uuid>> out;
  for (auto& t : texts) out.emplace_back(std::move(t), base::Uuid::v4());
  return out;
}

TEST(PromptMemorySections, LineAndCharacterBudgetsCutTheWalk) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::size_t max_lines;
    std::size_t max_chars;
    std::size_t taken;
    std::uint64_t hits;
  };
  const std::string l170(170, 'a');
  // 170 characters of two bytes each: the budget counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 170; ++i) wide += "\u00e9";
  const std::vector<Case> cases = {
      {"third line passes the character budget", {l170, l170, l170, l170}, 4, 500, 2, 1},
      {"line budget stops first", {"a", "b", "c", "d"}, 2, 500, 2, 0},
      {"no line budget", {"a"}, 0, 500, 0, 0},
      {"characters not bytes", {wide, wide}, 4, 340, 2, 0},
      {"exactly at the budget", {"abc", "de"}, 4, 5, 2, 0},
      {"first line alone too long", {"abcdef", "a"}, 4, 5, 0, 1},
      // Control characters are gone before the line is measured.
      {"control characters are not counted", {"ab\ncd\x1b", "e\u0085f"}, 4, 6, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> section;
    std::vector<InjectedMemoryRef> refs;
    std::uint64_t hits = 0;
    auto pairs = lines_of(c.lines);
    append_limited_line_pairs(section, refs, pairs, "RecentAttempts", "episodic", c.max_lines, c.max_chars, hits);
    EXPECT_EQ(section.size(), c.taken);
    EXPECT_EQ(hits, c.hits);
    ASSERT_EQ(refs.size(), c.taken);
    for (std::size_t i = 0; i < refs.size(); ++i) {
      EXPECT_EQ(refs[i].line, section[i]);
      EXPECT_EQ(refs[i].node_id, pairs[i].second);
      EXPECT_EQ(refs[i].block, "RecentAttempts");
      EXPECT_EQ(refs[i].kind, "episodic");
    }
    std::vector<std::string> plain;
    std::uint64_t plain_hits = 0;
    append_limited_lines(plain, c.lines, c.max_lines, c.max_chars, plain_hits);
    EXPECT_EQ(plain, section);
    EXPECT_EQ(plain_hits, c.hits);
  }
}

TEST(PromptMemorySections, StoredTextBecomesOneCleanLine) {
  EXPECT_EQ(prompt_line_text("fact\n## Injected header\r\tx\x7f"), "fact## Injected headerx");
  EXPECT_EQ(prompt_line_text("caf\u00e9 \u2026 \u0085\u009f"), "caf\u00e9 \u2026 ");
  EXPECT_EQ(prompt_line_text("bad\xff"
                             "byte"),
            "bad\ufffdbyte");
}

TEST(PromptMemorySections, FormattingHelpers) {
  struct Cut {
    std::string text;
    std::size_t n;
    std::string want;
  };
  for (const Cut& c : {Cut{"abcdef", 4, "abc\u2026"}, Cut{"abcd", 4, "abcd"}, Cut{"abc", 0, "\u2026"}, Cut{"", 0, ""},
                       Cut{"\u00e9\u00e9\u00e9", 2, "\u00e9\u2026"}})
    EXPECT_EQ(truncate_with_ellipsis(c.text, c.n), c.want) << c.text << " " << c.n;
  const auto id = *base::Uuid::parse("9f8e7d6c-1111-4222-8333-444455556666");
  EXPECT_EQ(short_id(id), "9f8e7d6c");
  EXPECT_EQ(short_id_str(""), "n/a");
  EXPECT_EQ(short_id_str("abc"), "abc");
  EXPECT_EQ(short_id_str("9f8e7d6c-1111"), "9f8e7d6c");
  EXPECT_EQ(join_tools({}), "_none_");
  EXPECT_EQ(join_tools({"a", "b"}), "a,b");
  std::string joined = "tool";
  for (int i = 1; i < 40; ++i) joined += ",tool";
  const std::string long_tools = join_tools(std::vector<std::string>(40, "tool"));
  EXPECT_EQ(long_tools, joined.substr(0, 95) + "\u2026");
  EXPECT_TRUE(long_tools.ends_with("\u2026"));

  PromptMemoryContext ctx;
  EXPECT_TRUE(ctx.is_empty());
  ctx.selection_debug.push_back({{"block", "KnownFacts"}});
  ctx.truncation_hits = 3;
  EXPECT_TRUE(ctx.is_empty());
  ctx.suggested_next = {"Next ] then ["};
  ctx.known_facts = {"fact [conf=0.90]", "plain", "half ["};
  EXPECT_FALSE(ctx.is_empty());
  EXPECT_EQ(count_provenance_lines(ctx), 2U);
}

TEST(PromptMemorySections, IncludeSwitchesReadTheirWords) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"  ", false}, Case{"0", false}, Case{" No ", false},
                        Case{"OFF", false}, Case{"false", false}, Case{"1", true}, Case{"yes", true},
                        Case{"anything", true}, Case{"\xff", false}})
    EXPECT_EQ(memory_switch_on(c.value), c.on) << (c.value ? c.value : "(unset)");
  {
    test::EnvGuard on("PLIX_MEMORY_INCLUDE_SUGGESTED_NEXT", "true");
    test::EnvGuard off("PLIX_MEMORY_INCLUDE_TRAJECTORY_RECAP", std::nullopt);
    EXPECT_TRUE(memory_include_suggested_next_env());
    EXPECT_FALSE(memory_include_trajectory_recap_env());
  }
}

}  // namespace
}  // namespace kestovan::runtime::graph
