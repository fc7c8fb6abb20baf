#include "tessik/provider_api/mission_intent_detection.hpp"

#include <array>

#include "tessik/provider_api/conversation_detection.hpp"
#include "text_tests.hpp"

namespace tessik::provider_api {

namespace {

namespace utf8 = kestovan::base::utf8;
using detail::contains;
using detail::contains_any;
using Phrases = std::span<const std::string_view>;

constexpr std::array<std::string_view, 9> MISSION_QUESTION_OPENERS = {
    "what is ", "what's ", "how does ", "how do ", "explain ", "why does ", "why do ", "tell me about ", "define "};

constexpr std::array<std::string_view, 9> OPINION_PHRASES = {
    "what do you think", "what would you", "should we do next", "we should do next", "do next?",
    "do you recommend",  "your opinion",   "what's your take",  "what is your take"};

constexpr std::array<std::string_view, 15> OBJECTIVE_LABEL_EXCLUSIONS = {
    "what is a mission",  "what is a goal",  "what are missions", "what are goals",    "explain mission",
    "explain goal",       "how do missions", "how does mission",  "how do goals",      "tell me about mission",
    "tell me about goal", "define mission",  "define goal",       "how missions work", "how goals work"};

constexpr std::array<std::string_view, 12> OBJECTIVE_LABEL_PHRASES = {
    "my mission", "this mission", "the mission", "our mission",  "my goal",      "this goal",
    "the goal",   "our goal",     "set a goal",  "set the goal", "session goal", "objective:"};

constexpr std::array<std::string_view, 21> MULTI_STEP_PHRASES = {
    "end to end",         "end-to-end",        "e2e",          "multi-step",     "multistep",
    "multi phase",        "multiphase",        "from scratch", "whole codebase", "entire codebase",
    "full refactor",      "complete refactor", "rewrite the",  "rebuild the",    "migrate the",
    "ship the",           "roadmap",           "milestone",    "milestones",     "across the repo",
    "across the codebase"};

constexpr std::array<std::string_view, 54> COMPLEX_WORK_DOMAIN_PHRASES = {
    ".plix",       "codebase",         "refactor",       "implement",   "debug",         "compile",
    "unit test",   "integration test", "pull request",   "repository",  "cargo ",        "npm ",
    "typescript",  "python script",    "rust crate",     "fix the bug", "add tests",     "research",
    "investigate", "analyze",          "comparison",     "survey",      "look up",       "find sources",
    "browser",     "navigate to",      "web search",     "playwright",  "scrape",        "scraping",
    "fetch url",   "headless",         "selenium",       "write a ",    "draft a ",      "long-form",
    "whitepaper",  "documentation",    "write up",       "blog post",   "report on",     " report",
    "orchestrate", "coordinate",       "multi-agent",    "delegate",    "batch process", "pipeline",
    "enrich",      "enrichment",       "validate batch", "mcp_plix",    "shell script",  "process_start"};

// The opener starts the text or follows a blank.
bool opener_hits(std::string_view lower, std::string_view opener) {
  if (lower.starts_with(opener)) return true;
  return contains(lower, std::string(" ") + std::string(opener));
}

}  // namespace

bool mission_intent_detection_enabled() { return !detail::env_switch_on("TESSIK_DISABLE_MISSION_INTENT_DETECTION"); }

bool implies_explicit_objective_label(std::string_view lower) {
  if (contains_any(lower, OBJECTIVE_LABEL_EXCLUSIONS)) return false;
  if (contains_any(lower, OBJECTIVE_LABEL_PHRASES)) return true;
  if (lower.starts_with("objective ")) return true;
  return contains(lower, "mission") && !contains(lower, "submission") && !contains(lower, "impossible");
}

bool implies_multi_step_objective(std::string_view lower) {
  if (contains_any(lower, MULTI_STEP_PHRASES)) return true;
  if (contains_any(lower, Phrases(std::array<std::string_view, 6>{"phase ", "step ", "part 1", "multiple ", "several ",
                                                                  "all the "})))
    return true;
  if (contains(lower, "implement ") || contains(lower, "build ") || contains(lower, "ship "))
    return contains(lower, " and ") || contains(lower, ",");
  return false;
}

bool implies_sequential_directive(std::string_view lower) {
  if (contains(lower, "and then do") || contains(lower, "and then ")) return true;
  if (lower.starts_with("do this") && contains(lower, " and ")) return true;
  if (contains(lower, "first ") || contains(lower, "start with")) return contains(lower, " then ");
  return false;
}

bool implies_data_ops_pipeline_objective(std::string_view lower) {
  static constexpr std::array<std::string_view, 7> kData = {"scrape",     "scraping",  "scraper", "enrich",
                                                            "enrichment", "re-scrape", "rescrape"};
  if (!contains_any(lower, kData)) return false;
  return implies_sequential_directive(lower) || contains(lower, " and ") || contains(lower, " then ") ||
         contains(lower, "priority order") || contains(lower, "both in sequence");
}

bool implies_implementation_scope(std::string_view lower) {
  static constexpr std::array<std::string_view, 7> kVerbs = {"build ",     "implement ", "develop ", "design ",
                                                             "architect ", "create a ",  "add a "};
  static constexpr std::array<std::string_view, 13> kScope = {
      "system",       "platform", "service",  "module",      "feature",  "features", "subsystem",
      "architecture", "pipeline", "workflow", "integration", "refactor", "migration"};
  return contains_any(lower, kVerbs) && contains_any(lower, kScope);
}

bool implies_complex_work_domain(std::string_view lower) { return contains_any(lower, COMPLEX_WORK_DOMAIN_PHRASES); }

bool implies_short_work_directive(std::string_view lower, std::size_t words) {
  if (words < 4 || words > 22) return false;
  static constexpr std::array<std::string_view, 7> kGather = {"scrape", "scraping", "enrich", "enrichment",
                                                              "fetch",  "collect",  "gather"};
  if (!contains_any(lower, kGather) && !lower.starts_with("run ")) return false;
  static constexpr std::array<std::string_view, 11> kDataWords = {
      "lead", "lien", "record", "prospect", "row", "dataset", "batch", "file", "some more", "more new", "new "};
  return contains_any(lower, kDataWords);
}

bool has_numbered_list_structure(std::string_view text) {
  int found = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = utf8::trim(text.substr(start, end - start));  // a CR before the LF is trimmed too
    if (!line.empty()) {
      const bool numbered = line.front() >= '0' && line.front() <= '9' && contains(line, ".");
      if (numbered || line.starts_with("- ") || line.starts_with("* "))
        if (++found == 2) return true;
    }
    start = end + 1;
  }
  return false;
}

bool has_mission_intent(std::string_view message) {
  if (!mission_intent_detection_enabled()) return false;
  const std::string_view trimmed = utf8::trim(message);
  if (trimmed.empty()) return false;
  if (!has_action_intent(trimmed)) return false;
  const std::string lower = kestovan::base::ascii_lower(trimmed);
  for (auto opener : MISSION_QUESTION_OPENERS) {
    if (!opener_hits(lower, opener)) continue;
    if (!implies_multi_step_objective(lower)) return false;
    break;
  }
  if (contains_any(lower, OPINION_PHRASES) && !implies_multi_step_objective(lower) &&
      !implies_sequential_directive(lower) && !implies_explicit_objective_label(lower))
    return false;
  if (implies_explicit_objective_label(lower) || implies_multi_step_objective(lower) ||
      implies_sequential_directive(lower) || implies_data_ops_pipeline_objective(lower))
    return true;
  const std::size_t words = utf8::split_whitespace(trimmed).size();
  if (words >= 12 && has_numbered_list_structure(trimmed)) return true;
  if (words >= 24 && implies_implementation_scope(lower)) return true;
  if (words >= 12 && implies_complex_work_domain(lower)) return true;
  return implies_short_work_directive(lower, words);
}

}  // namespace tessik::provider_api
