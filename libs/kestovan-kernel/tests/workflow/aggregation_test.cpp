#include "kestovan/kernel/workflow/aggregation.hpp"

#include <gtest/gtest.h>

namespace kestovan::kernel::workflow {
namespace {

using S = AggregationStrategyAlternatives;
using V = std::vector<std::string>;

TEST(Aggregation, LocalStrategies) {
  struct Case {
    AggregationStrategy strategy;
    V candidates;
    std::expected<std::string, std::string> want;
  };
  const std::string agent_only =
      "apply_aggregation() supports only concatenate/json_array/consensus; use agent collect path";
  const std::vector<Case> cases = {
      {S::Concatenate{" | "}, {"a", "b"}, "a | b"},
      {S::Concatenate{" | "}, {" a "}, " a "},
      {S::Concatenate{" | "}, {}, ""},
      {S::JsonArray{}, {"line\nfeed", "say \"hi\"", "caf\u00e9"}, R"(["line\nfeed","say \"hi\"","café"])"},
      {S::Consensus{0.6f}, {"yes", " yes", "no", "yes "}, "yes"},
      {S::Consensus{0.9f}, {"yes", " yes", "no", "yes "}, "yes\n yes\nno\nyes "},
      {S::Consensus{0.5f}, {"no", "yes", "yes"}, "yes"},
      {S::Consensus{0.0f}, {"x"}, "x"},
      {S::Consensus{7.0f}, {"x", "x"}, "x"},  // clamped to 1: all of them
      // A tie goes to the text met first.
      {S::Consensus{0.5f}, {"b", "a"}, "b"},
      {S::Consensus{0.5f}, {"a", "b"}, "a"},
      {S::BestOf{"judge", "c"}, {"a", "b"}, std::unexpected(agent_only)},
      {S::Summarize{"s", std::nullopt}, {"a"}, std::unexpected(agent_only)},
      {S::BestOf{"judge", "c"}, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_aggregation(c.strategy, c.candidates), c.want) << c.strategy.tag();
}

TEST(Aggregation, Prompts) {
  EXPECT_EQ(format_numbered_candidates({"a", "b", "c"}), "1. a\n\n2. b\n\n3. c");
  EXPECT_EQ(best_of_prompt("brevity", {"x", "y"}),
            "You are evaluating multiple candidate responses.\n\nCriteria:\nbrevity\n\nCandidates:\n\n1. x\n\n2. "
            "y\n\nReply with ONLY the number (1 to 2) of the single best candidate. No other text.");
  EXPECT_EQ(summarize_prompt(std::nullopt, {"x"}),
            "Summarize the following texts into one coherent response. \n\n1. x");
  EXPECT_EQ(summarize_prompt(50, {"x"}),
            "Summarize the following texts into one coherent response. Keep the summary under approximately 50 "
            "characters.\n\n1. x");
  EXPECT_EQ(expand_variables("{{input}} and {{nope}}", "in", {}), "in and {{nope}}");
  EXPECT_EQ(expand_variables("no input here", "in", {}), "no input here");
  // Text put in by one placeholder is open to the later ones.
  EXPECT_EQ(expand_variables("{{input}}", "{{v}}", {{"v", "value"}}), "value");
  EXPECT_EQ(expand_custom_aggregation_prompt("{{outputs_json}} {{outputs}} {{input}} {{k}}", {"o1", "o2"}, "first",
                                             {{"k", "K"}}),
            "[\"o1\",\"o2\"] 1. o1\n\n2. o2 first K");

  WorkflowStep collect;
  collect.name = "merge";
  collect.timeout_secs = 7;
  collect.error_mode = ErrorModeAlternatives::Retry{2};
  collect.output_var = "out";
  collect.collect_aggregation = S::JsonArray{};
  const WorkflowStep s = synth_aggregate_step(collect, StepAgent::by_name("judge"), "prompt");
  EXPECT_EQ(s.name, "merge\u2192aggregate");
  EXPECT_EQ(s.agent, StepAgent::by_name("judge"));
  EXPECT_EQ(s.prompt_template, "prompt");
  EXPECT_TRUE(s.mode.get_if<StepModeAlternatives::Sequential>());
  EXPECT_EQ(s.timeout_secs, 7u);
  EXPECT_EQ(s.error_mode, collect.error_mode);
  EXPECT_FALSE(s.output_var);
  EXPECT_FALSE(s.collect_aggregation);
}

TEST(Aggregation, EqualInputsGiveEqualPrompts) {
  // Two variables whose values hold each other's placeholders: applied in name order.
  const VariableMap vars = {{"a", "[{{b}}]"}, {"b", "<{{a}}>"}};
  const std::string once = expand_variables("{{a}} {{b}}", "in", vars);
  EXPECT_EQ(once, "[<{{a}}>] <{{a}}>");
  VariableMap rebuilt;
  rebuilt.emplace("b", "<{{a}}>");
  rebuilt.emplace("a", "[{{b}}]");
  EXPECT_EQ(expand_variables("{{a}} {{b}}", "in", rebuilt), once);
  EXPECT_EQ(expand_custom_aggregation_prompt("{{a}}{{b}}", {}, "in", rebuilt),
            expand_custom_aggregation_prompt("{{a}}{{b}}", {}, "in", vars));
}

TEST(Aggregation, BestOfChoices) {
  struct Case {
    std::string reply;
    std::size_t n;
    std::expected<std::size_t, std::string> want;
  };
  const std::vector<Case> cases = {
      {"2", 3, 1},
      {"2.", 3, 1},
      {"(2)", 3, 1},
      {"Candidate 2", 3, 1},
      {"  +3\n", 3, 2},
      {"**2**", 3, 1},
      {"4 is better than 3", 3, 2},
      {"-1", 3, 0},
      {"[\"1\"]", 3, 0},
      {"99999999999999999999 or 2", 3, 1},
      {"0", 3, std::unexpected(std::string(R"(could not parse candidate index 1..3 from evaluator reply: "0")"))},
      {"The best is 7", 3,
       std::unexpected(std::string(R"(could not parse candidate index 1..3 from evaluator reply: "The best is 7")"))},
      {"", 2, std::unexpected(std::string(R"(could not parse candidate index 1..2 from evaluator reply: "")"))},
      {"\tnone\n", 2,
       std::unexpected(std::string(R"(could not parse candidate index 1..2 from evaluator reply: "\tnone\n")"))},
      {"1", 0, std::unexpected(std::string("no candidates for BestOf"))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_best_of_choice(c.reply, c.n), c.want) << c.reply;
}

}  // namespace
}  // namespace kestovan::kernel::workflow
