// The facts and tool pattern a finished turn leaves behind.

#include "kestovan/runtime/graph/graph_extractor.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestovan::runtime::graph::graph_extractor {
namespace {

std::vector<std::string> texts(const std::vector<agent_loop::ExtractedFact>& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts) out.push_back(f.text);
  return out;
}

TEST(GraphExtractorFacts, HeuristicsFollowTheirStagesAndLimits) {
  struct Case {
    const char* name;
    std::string user;
    std::string reply;
    std::vector<std::string> expected;
  };
  std::string long_tail = "i live in ";
  for (int i = 0; i < 60; ++i) long_tail += "\u00e9";  // 120 bytes without a sentence end
  std::string tail_fact = "User said: i live in ";
  for (int i = 0; i < 49; ++i) tail_fact += "\u00e9";  // 100 bytes past the match, back to a boundary
  const std::vector<Case> cases = {
      {"a user fact ends at the sentence",
       "I work at Acme Robotics in Lyon. Then more.",
       "",
       {"User said: I work at Acme Robotics in Lyon"}},
      {"too short a window gives nothing", "I use Vim.", "", {}},
      {"only the first two user facts",
       "My name is Ada Lovelace. I live in Paris, France. I prefer green tea.",
       "",
       {"User said: My name is Ada Lovelace", "User said: I live in Paris, France"}},
      {"the window ends on a character boundary", long_tail, "", {tail_fact}},
      {"an assertion with a long subject gives nothing",
       "",
       "The big red old tired dog here is sleeping in the warm sun.",
       {}},
      {"means is stored as is",
       "",
       "HTTP means hypertext transfer protocol today.",
       {"HTTP is hypertext transfer protocol today"}},
      {"completions: the first two only",
       "",
       "I've created the release notes file. I have saved the deployment script. I have built the third bundle here.",
       {"Agent action: the release notes file", "Agent action: the deployment script"}},
      {"findings",
       "",
       "According to the build log the tests all passed twice.",
       {"Finding: the build log the tests all passed twice"}},
      {"non-ASCII words at the boundaries",
       "Mon prénom is not English. My café is Über-gemütlich und warm.",
       "",
       {"User said: My café is Über-gemütlich und warm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(extract_facts_heuristic(c.user, c.reply)), c.expected);
  }
  auto user = extract_facts_heuristic("I work at Acme Robotics.", "");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_FLOAT_EQ(user[0].confidence, 0.85F);
}

TEST(GraphExtractorFacts, NeverMoreThanSixAndALongReplyEndsWithinTheLimit) {
  const std::string reply =
      "Alpha beta is a long predicate text here. Gamma delta is another long predicate. Epsilon zeta is the third "
      "long predicate. I've created the first artifact file. I have saved the second artifact file. Found that the "
      "first finding is long enough. The result is the second finding, long enough.";
  const auto facts = extract_facts_heuristic("I work at Acme Robotics. My name is Ada Lovelace.", reply);
  EXPECT_EQ(facts.size(), kMaxFactsPerTurn);

  // A megabyte of near-matches: the searches give up at their limit instead of running on.
  std::string near;
  while (near.size() < (1u << 20)) near += "word word word word is ";
  const auto start = std::chrono::steady_clock::now();
  const auto none = extract_facts_heuristic(near, near);
  (void)none;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(GraphExtractorPattern, FamiliesAreTestedInOrder) {
  struct Case {
    std::vector<std::string> tools;
    std::optional<std::string> name;
  };
  for (const Case& c : {
           Case{{}, std::nullopt},
           Case{{"web_fetch", "agent_spawn"}, "agent_delegation"},
           Case{{"file_read", "code_exec", "file_write", "web_search"}, "data_pipeline"},
           Case{{"code_exec", "file_write", "web_search"}, "web_research"},
           Case{{"code_exec", "code_exec", "file_write"}, "code_and_save"},
           Case{{"file_write", "file_read"}, std::nullopt},
           Case{{"Web_Search"}, std::nullopt},
       }) {
    const auto p = extract_pattern(c.tools);
    ASSERT_EQ(p.has_value(), c.name.has_value());
    if (p) {
      EXPECT_EQ(p->name, *c.name);
      EXPECT_EQ(p->tool_sequence, c.tools);
    }
  }
  EXPECT_FLOAT_EQ(extract_pattern(std::vector<std::string>{"a2a_send"})->confidence, 0.9F);
}

}  // namespace
}  // namespace kestovan::runtime::graph::graph_extractor
