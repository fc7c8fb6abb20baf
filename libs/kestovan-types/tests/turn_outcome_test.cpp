#include "kestovan/types/turn_outcome.hpp"

#include <gtest/gtest.h>

namespace kestovan::types {
namespace {

TEST(TurnOutcomeTest, Classification) {
  const std::string task_done = "[Task completed \u2014 the agent executed tools but did not produce a text summary.]";
  ASSERT_EQ(task_done.size(), 81u);
  struct Case {
    std::string text;
    bool silent;
    TurnOutcome expected;
  };
  for (const auto& c : std::vector<Case>{
           {"", false, TurnOutcome::Completed},
           {"Here is your answer.", false, TurnOutcome::Completed},
           {"anything", true, TurnOutcome::UserSilent},
           {"model call did not complete", true, TurnOutcome::UserSilent},
           {"Sorry: the model call did not complete in time.", false, TurnOutcome::ProviderError},
           {"model call did not complete", false, TurnOutcome::ProviderError},
           {"model call did not complet", false, TurnOutcome::Completed},
           {"x inference backend returned empty responses repeatedly", false, TurnOutcome::ProviderError},
           {"No assistant text (0 tokens) after 3 tries", false, TurnOutcome::ProviderError},
           {"no assistant text (0 tokens)", false, TurnOutcome::Completed},
           {task_done, false, TurnOutcome::EmptyModel},
           {" " + task_done, false, TurnOutcome::Completed},
           {"[The model returned an empty response. Try rephrasing.", false, TurnOutcome::EmptyModel},
           {"Note: [The model returned an empty response.", false, TurnOutcome::Completed},
           {"[Partial response \u2014 token limit reached with no text output.]", false, TurnOutcome::EmptyModel},
           {"[Partial response - token limit reached with no text output.]", false, TurnOutcome::Completed},
           {"[The agent completed processing but returned no text response. (tokens: 12, iterations: 3)]", false,
            TurnOutcome::EmptyModel},
       }) {
    EXPECT_EQ(classify_turn_outcome(c.text, c.silent), c.expected) << c.text;
  }
  EXPECT_EQ(base::to_json(TurnOutcome::ProviderError), "\"provider_error\"");
  EXPECT_EQ(base::to_json(TurnOutcome::EmptyModel), "\"empty_model\"");
}

}  // namespace
}  // namespace kestovan::types
