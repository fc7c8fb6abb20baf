#define PCRE2_CODE_UNIT_WIDTH 8
#include "kestovan/runtime/graph/graph_extractor.hpp"

#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "kestovan/base/utf8.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::graph::graph_extractor {

using agent_loop::ExtractedFact;
using agent_loop::PatternCandidate;

namespace {

// One compiled pattern, shared by all threads; each search has its own match data.
class Pattern {
 public:
  explicit Pattern(const char* source) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &code,
                          &offset, nullptr);
    if (!code_) log()->error("PLIX graph memory: fact pattern does not compile at {}", offset);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Each match's groups (whole match first) as byte ranges, at most `max` matches; stops at the
  // first search that fails or reaches the match limit.
  template <class Visit>
  void for_each_match(std::string_view text, std::size_t max, Visit visit) const {
    if (!code_) return;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> ctx(pcre2_match_context_create(nullptr),
                                                                                  &pcre2_match_context_free);
    pcre2_set_match_limit(ctx.get(), kMatchLimit);
    pcre2_set_depth_limit(ctx.get(), kMatchLimit);
    PCRE2_SIZE start = 0;
    for (std::size_t n = 0; n < max && start <= text.size(); ++n) {
      const int rc =
          pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data.get(), ctx.get());
      if (rc <= 0) return;  // no match, the match limit, or any other failure: no fact
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
      std::vector<std::string_view> groups;
      for (int g = 0; g < rc; ++g) {
        if (ov[2 * g] == PCRE2_UNSET) {
          groups.emplace_back();
          continue;
        }
        groups.push_back(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      }
      if (!visit(groups, ov[0], ov[1])) return;
      start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
  }

 private:
  pcre2_code* code_ = nullptr;
};

const Pattern& user_fact_re() {
  static const Pattern p(
      R"((?i)\b(i (?:work at|am a|am an|prefer|always|use|live in|am based in|my \w+ is|my name is)|my \w+ is\b))");
  return p;
}
const Pattern& assertion_re() {
  static const Pattern p(
      R"((?i)\b(\w[\w\s]{2,30})\s+(?:is|was|are|were|means|refers to|stands for)\s+([^.!?\n]{10,100}))");
  return p;
}
const Pattern& completion_re() {
  static const Pattern p(
      R"((?i)(?:i(?:'ve| have) (?:created|saved|set|written|updated|configured|added|built|deployed)|completed:|done:|result:|output:)\s*([^.!?\n]{15,120}))");
  return p;
}
const Pattern& tool_result_re() {
  static const Pattern p(
      R"((?i)(?:found that|the result is|according to|retrieved:|search results show|the output is)\s*([^.!?\n]{15,120}))");
  return p;
}

std::size_t word_count(std::string_view s) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : s) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::string trimmed(std::string_view s) { return std::string(base::utf8::trim(s)); }

}  // namespace

std::vector<ExtractedFact> extract_facts_heuristic(std::string_view user_message, std::string_view reply) {
  // Invalid bytes would stop a UTF-8 search at once; they become U+FFFD first.
  const std::string user = base::utf8::sanitize(user_message);
  const std::string answer = base::utf8::sanitize(reply);
  std::vector<ExtractedFact> facts;

  user_fact_re().for_each_match(user, SIZE_MAX, [&](const auto&, std::size_t begin, std::size_t end) {
    std::size_t limit = std::min(user.size(), end + 100);
    while (limit > begin && limit < user.size() && (static_cast<unsigned char>(user[limit]) & 0xC0) == 0x80) --limit;
    std::string_view window = std::string_view(user).substr(begin, limit - begin);
    if (auto cut = window.find_first_of(".!?\n"); cut != std::string_view::npos) window = window.substr(0, cut);
    const std::string text = trimmed(window);
    if (text.size() >= 11) facts.push_back({"User said: " + text, 0.85F});
    return facts.size() < 2;
  });
  assertion_re().for_each_match(answer, 3, [&](const auto& groups, std::size_t, std::size_t) {
    const std::string subject = trimmed(groups.size() > 1 ? groups[1] : std::string_view());
    const std::string predicate = trimmed(groups.size() > 2 ? groups[2] : std::string_view());
    if (predicate.size() > 8 && word_count(subject) < 6) facts.push_back({subject + " is " + predicate, 0.65F});
    return facts.size() < 5;
  });
  auto captured = [&](const Pattern& re, std::string_view prefix, float confidence) {
    re.for_each_match(answer, 2, [&](const auto& groups, std::size_t, std::size_t) {
      const std::string text = trimmed(groups.size() > 1 ? groups[1] : std::string_view());
      if (text.size() >= 13) facts.push_back({std::string(prefix) + text, confidence});
      return facts.size() < kMaxFactsPerTurn;
    });
  };
  captured(completion_re(), "Agent action: ", 0.72F);
  captured(tool_result_re(), "Finding: ", 0.6F);
  if (facts.size() > kMaxFactsPerTurn) facts.resize(kMaxFactsPerTurn);
  return facts;
}

std::vector<ExtractedFact> extract_facts_for_turn(std::string_view user_message, std::string_view reply,
                                                  std::span<const std::string>) {
  // The semantic tagger comes with the learning loops; until then the heuristics speak.
  static std::once_flag once;
  std::call_once(once, [] { log()->debug("PLIX graph memory: semantic tagger not available in this build"); });
  return extract_facts_heuristic(user_message, reply);
}

std::optional<PatternCandidate> extract_pattern(std::span<const std::string> tools) {
  if (tools.empty()) return std::nullopt;
  auto has = [&](std::string_view name) { return std::find(tools.begin(), tools.end(), name) != tools.end(); };
  auto make = [&](const char* name, float confidence) {
    return PatternCandidate{name, std::vector<std::string>(tools.begin(), tools.end()), confidence};
  };
  if (has("a2a_send") || has("agent_send") || has("agent_spawn") || has("agent_delegate"))
    return make("agent_delegation", 0.9F);
  if (has("file_read") && has("code_exec") && has("file_write")) return make("data_pipeline", 0.85F);
  if (has("web_search") || has("web_fetch")) return make("web_research", 0.75F);
  if (has("code_exec") && has("file_write")) return make("code_and_save", 0.8F);
  return std::nullopt;
}

}  // namespace kestovan::runtime::graph::graph_extractor
