#include "kestovan/runtime/graph/graph_memory_accounting.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/context/prompt_sections.hpp"
#include "kestovan/runtime/llm/tokenizers.hpp"

namespace kestovan::runtime::graph::graph_memory_accounting {

namespace {

namespace tk = llm::tokenizers;

bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::utf8::is_valid(v)) return true;
  const std::string t = base::ascii_lower(base::utf8::trim(v));
  return !(t.empty() || t == "0" || t == "no" || t == "off" || t == "false");
}

struct Section {
  std::string_view name;
  std::string_view query_key;
  const std::vector<std::string> PromptMemoryContext::* lines;
};

// The sections builder's order: bit i of the mask selects entry i.
constexpr std::array<Section, 8> kSections = {{
    {"RecentAttempts", "episodic_lines", &PromptMemoryContext::recent_attempts},
    {"FailureRecall", "failure_recall_lines", &PromptMemoryContext::failure_recall},
    {"TrajectoryRecap", "trajectory_recap_lines", &PromptMemoryContext::trajectory_recap},
    {"KnownFacts", "semantic_lines", &PromptMemoryContext::known_facts},
    {"KnownConflicts", "conflict_lines", &PromptMemoryContext::known_conflicts},
    {"SuggestedPatternCandidates", "pattern_candidate_lines", &PromptMemoryContext::suggested_pattern_candidates},
    {"SuggestedProcedure", "procedural_lines", &PromptMemoryContext::suggested_procedure},
    {"SuggestedNext", "suggested_next_lines", &PromptMemoryContext::suggested_next},
}};

std::string rendered(const PromptMemoryContext& c, std::uint8_t mask) {
  // The builder passes over the sections the mask leaves out: only the others are copied in.
  context::GraphMemorySections s;
  for (std::size_t i = 0; i < kSections.size(); ++i)
    if (mask & (1U << i)) s[i] = c.*kSections[i].lines;
  return context::build_graph_memory_sections_masked(s, mask);
}

std::uint64_t chars_div4(std::string_view text) { return text.size() / 4 + 1; }

// A turn's policy is nearly always the last turn's: its snapshot and hash are kept for the last
// policy seen and made again whenever another one comes.
struct PolicySnapshot {
  nlohmann::json json;
  std::string hash;
};
PolicySnapshot policy_snapshot_of(const MemoryContextPolicy& policy) {
  static std::mutex mutex;
  static std::optional<MemoryContextPolicy> last_policy;
  static PolicySnapshot last;
  {
    std::lock_guard lock(mutex);
    if (last_policy == policy) return last;
  }
  PolicySnapshot made;
  try {
    made.json = policy.to_json();
  } catch (const std::exception&) {
    made.json = nlohmann::json::object();
  }
  made.hash = blake3_hex_json_value(made.json);
  std::lock_guard lock(mutex);
  last_policy = policy;
  last = made;
  return made;
}

// The receipt measures many renderings that are often the same text (a section alone is the
// whole context when it is the only one filled; leaving out an empty section changes
// nothing), so each distinct text is counted once per receipt.
class ReceiptTokenCounts {
 public:
  std::uint64_t o200k(const std::string& text) { return count(o200k_, text, tk::count_tokens_o200k); }
  std::uint64_t cl100k(const std::string& text) { return count(cl100k_, text, tk::count_tokens_cl100k); }

 private:
  using Seen = std::unordered_map<std::string, std::uint64_t>;
  static std::uint64_t count(Seen& seen, const std::string& text, std::uint64_t (*counter)(std::string_view)) {
    if (auto it = seen.find(text); it != seen.end()) return it->second;
    const std::uint64_t n = counter(text);
    seen.emplace(text, n);
    return n;
  }
  Seen o200k_, cl100k_;
};

std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Agent id to node id to the number of the agent's prompts that showed the node.
struct CrossTurnInjections {
  std::mutex mutex;
  std::unordered_map<std::string, std::unordered_map<std::string, std::uint32_t>> by_agent;
};

CrossTurnInjections& cross_turn() {
  static CrossTurnInjections map;
  return map;
}

}  // namespace

bool graph_memory_accounting_env_enabled() { return switch_on("PLIX_GRAPH_MEMORY_ACCOUNTING"); }

bool graph_memory_utilization_env_enabled() { return switch_on("PLIX_GRAPH_MEMORY_UTILIZATION"); }

std::string blake3_hex_json_value(const nlohmann::json& value) { return base::blake3_hex(base::compact_json(value)); }

std::optional<types::GraphMemoryUtilizationReceipt> build_graph_memory_utilization_receipt(
    std::string_view agent_id, const std::vector<InjectedMemoryRef>& refs) {
  if (refs.empty() || !graph_memory_utilization_env_enabled()) return std::nullopt;
  types::GraphMemoryUtilizationReceipt r;
  std::vector<std::string> ids;
  ids.reserve(refs.size());
  for (const auto& ref : refs) {
    r.injected_nodes_by_kind[ref.kind] += 1;
    ids.push_back(ref.node_id.to_string());
    r.injected_node_turn_counts[ids.back()] += 1;
  }
  const std::set<std::string> distinct(ids.begin(), ids.end());
  r.injection_events = refs.size();
  r.distinct_nodes_injected = distinct.size();

  auto& map = cross_turn();
  std::lock_guard lock(map.mutex);
  auto& counts = map.by_agent[std::string(agent_id)];
  std::set<std::string> repeats;
  for (const auto& id : distinct) {
    auto it = counts.find(id);
    if (it == counts.end() || it->second == 0) continue;
    repeats.insert(id);
    r.cross_turn_repeat_nodes += 1;
    if (r.cross_turn_repeat_node_ids_sample.size() < 24) r.cross_turn_repeat_node_ids_sample.push_back(id);
  }
  for (const auto& id : distinct) {
    auto& n = counts[id];
    if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
  }
  for (std::size_t i = 0; i < refs.size(); ++i)
    if (repeats.contains(ids[i]))
      r.estimated_avoided_restatement_tokens_o200k =
          add_saturating(r.estimated_avoided_restatement_tokens_o200k, tk::count_tokens_o200k(refs[i].line));
  return r;
}

std::optional<types::GraphMemoryPromptReceipt> build_graph_memory_prompt_receipt(
    const MemoryContextPolicy& policy, const PromptMemoryContext& context, const std::optional<std::string>& persona,
    std::string_view model_id, std::string_view agent_id) {
  if (!graph_memory_accounting_env_enabled() || !policy.enabled || policy.temporary_mode || !policy.allow_reads())
    return std::nullopt;
  const bool has_persona = persona && !persona->empty();
  const std::string persona_text = has_persona ? *persona : std::string();
  const std::string all = rendered(context, 0xFF);
  const std::string with = all + persona_text;
  const std::string masked_zero = rendered(context, 0x00) + persona_text;
  if (with.empty()) return std::nullopt;

  types::GraphMemoryPromptReceipt r;
  PolicySnapshot policy_json = policy_snapshot_of(policy);
  nlohmann::json query = nlohmann::json::object();
  for (const auto& s : kSections) query[std::string(s.query_key)] = context.*s.lines;
  r.caps_hash = std::move(policy_json.hash);
  r.memory_query_hash = blake3_hex_json_value(query);
  r.assembled_with_memory_hash = base::blake3_hex(with);
  static const std::string kEmptyTextHash = base::blake3_hex("");
  r.assembled_without_memory_hash = kEmptyTextHash;
  r.assembled_graph_masked_zero_hash = base::blake3_hex(masked_zero);
  r.policy_snapshot = std::move(policy_json.json);
  r.model_id = std::string(model_id);
  r.tokenizer_version = std::string(tk::kTokenizerSource);

  ReceiptTokenCounts counts;
  const std::uint64_t with_o200k = counts.o200k(with);
  for (std::size_t i = 0; i < kSections.size(); ++i) {
    if ((context.*kSections[i].lines).empty()) continue;  // renders to nothing alone
    const auto bit = static_cast<std::uint8_t>(1U << i);
    const std::string alone = rendered(context, bit);
    if (alone.empty()) continue;
    const std::string name(kSections[i].name);
    r.per_section_tokens_o200k[name] = counts.o200k(alone);
    const std::string omitted = rendered(context, static_cast<std::uint8_t>(~bit)) + persona_text;
    r.marginal_tokens_omitting_section_o200k[name] = minus_or_zero(with_o200k, counts.o200k(omitted));
  }
  if (has_persona) r.marginal_tokens_omitting_section_o200k["Persona"] = minus_or_zero(with_o200k, counts.o200k(all));
  r.utilization = build_graph_memory_utilization_receipt(agent_id, context.injected_refs);

  r.tokens_with_memory_cl100k = counts.cl100k(with);
  r.tokens_without_memory_cl100k = 0;
  r.tokens_with_memory_o200k = with_o200k;
  r.tokens_without_memory_o200k = 0;
  r.tokens_with_memory_chars_div4 = chars_div4(with);
  r.tokens_without_memory_chars_div4 = chars_div4("");
  r.tokens_graph_masked_zero_o200k = counts.o200k(masked_zero);
  r.tokens_graph_masked_zero_cl100k = counts.cl100k(masked_zero);
  r.shadow_graph_masked_zero_baseline_id = "deterministic_graph_mask_zero_with_persona";
  return r;
}

void seed_cross_turn_node_turn_counts(std::vector<std::tuple<std::string, std::string, std::uint32_t>> rows) {
  auto& map = cross_turn();
  std::lock_guard lock(map.mutex);
  for (auto& [agent, node, count] : rows) map.by_agent[std::move(agent)][std::move(node)] = count;
}

std::uint32_t cross_turn_node_turn_count(std::string_view agent_id, std::string_view node_id) {
  auto& map = cross_turn();
  std::lock_guard lock(map.mutex);
  auto a = map.by_agent.find(std::string(agent_id));
  if (a == map.by_agent.end()) return 0;
  auto n = a->second.find(std::string(node_id));
  return n == a->second.end() ? 0 : n->second;
}

}  // namespace kestovan::runtime::graph::graph_memory_accounting
