#include "kestovan/runtime/graph/graph_memory_accounting.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/crypto.hpp"
#include "kestovan/runtime/llm/tokenizers.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::graph::graph_memory_accounting {
namespace {

using kestovan::test::EnvGuard;
namespace tk = llm::tokenizers;

InjectedMemoryRef ref(std::string kind, std::string block, std::string line, base::Uuid id) {
  return {std::move(kind), std::move(block), std::move(line), id};
}

// Each test takes an agent of its own: the cross-turn map lives for the whole process.
std::string fresh_agent() { return base::Uuid::v4().to_string(); }

class Accounting : public ::testing::Test {
 protected:
  EnvGuard accounting{"PLIX_GRAPH_MEMORY_ACCOUNTING", std::nullopt};
  EnvGuard utilization{"PLIX_GRAPH_MEMORY_UTILIZATION", std::nullopt};
  MemoryContextPolicy policy;
  std::string agent = fresh_agent();
};

TEST_F(Accounting, CompactJsonIsHashedWithSortedKeysAndShortestNumbers) {
  const nlohmann::json v = nlohmann::json::parse(R"({"b":1,"a":[1.0,0.5,"x\u0001\n\"é"],"c":null})");
  EXPECT_EQ(blake3_hex_json_value(v), base::blake3_hex(R"({"a":[1.0,0.5,"x\u0001\n\"é"],"b":1,"c":null})"));
  EXPECT_EQ(blake3_hex_json_value(nlohmann::json::object()), base::blake3_hex("{}"));
}

TEST_F(Accounting, NothingInjectedGivesNoReceiptAndCountsNothing) {
  PromptMemoryContext c;
  c.injected_refs.push_back(ref("semantic", "KnownFacts", "x", base::Uuid::v4()));  // lines are what count
  EXPECT_FALSE(build_graph_memory_prompt_receipt(policy, c, std::nullopt, "m", agent));
  EXPECT_FALSE(build_graph_memory_prompt_receipt(policy, c, std::string(), "m", agent));
  EXPECT_EQ(cross_turn_node_turn_count(agent, c.injected_refs[0].node_id.to_string()), 0u);
}

TEST_F(Accounting, APersonaAloneIsTheWholeMemoryText) {
  PromptMemoryContext c;
  const std::string persona = "\n## Persona\n- Calm and exact\n";
  auto r = build_graph_memory_prompt_receipt(policy, c, persona, "gpt-4o", agent);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->per_section_tokens_o200k.empty());
  EXPECT_EQ(r->marginal_tokens_omitting_section_o200k, (types::CountMap{{"Persona", r->tokens_with_memory_o200k}}));
  EXPECT_EQ(r->tokens_with_memory_o200k, tk::count_tokens_o200k(persona));
  EXPECT_EQ(r->tokens_with_memory_cl100k, tk::count_tokens_cl100k(persona));
  EXPECT_EQ(r->tokens_graph_masked_zero_o200k, r->tokens_with_memory_o200k);
  EXPECT_EQ(r->tokens_graph_masked_zero_cl100k, r->tokens_with_memory_cl100k);
  EXPECT_EQ(r->assembled_graph_masked_zero_hash, r->assembled_with_memory_hash);
  EXPECT_EQ(r->assembled_with_memory_hash, base::blake3_hex(persona));
  EXPECT_EQ(r->assembled_without_memory_hash, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(r->tokens_without_memory_chars_div4, 1u);
  EXPECT_EQ(r->tokens_without_memory_o200k + r->tokens_without_memory_cl100k, 0u);
  EXPECT_EQ(r->model_id, "gpt-4o");
  EXPECT_EQ(r->tokenizer_version, tk::kTokenizerSource);
  EXPECT_EQ(r->baseline_id, "deterministic_graph_mask_zero");
  EXPECT_EQ(r->shadow_graph_masked_zero_baseline_id, "deterministic_graph_mask_zero_with_persona");
  EXPECT_FALSE(r->utilization);  // no injected lines
  const auto policy_json = policy.to_json();
  EXPECT_EQ(r->policy_snapshot, policy_json);
  EXPECT_EQ(r->caps_hash, blake3_hex_json_value(policy_json));
  EXPECT_EQ(r->policy_snapshot["semantic_confidence_floor"].dump(), "0.550000011920929");

  // chars_div4 counts bytes: 3 → 1, 4 → 2, and "é" is two bytes.
  const std::pair<std::string, std::uint64_t> sizes[] = {{"abc", 1}, {"abcd", 2}, {"\xC3\xA9\xC3\xA9", 2}};
  for (const auto& [text, want] : sizes)
    EXPECT_EQ(build_graph_memory_prompt_receipt(policy, c, text, "m", agent)->tokens_with_memory_chars_div4, want)
        << text;
}

TEST_F(Accounting, SectionsAndOmissionsAreCountedAndHashesFollowTheirInputs) {
  PromptMemoryContext c;
  c.recent_attempts = {"ep:1a2b3c4d tools=web_search", "ep:5e6f7a8b tools=file_read"};
  c.known_facts = {"The user prefers tea"};
  c.suggested_next = {"Ask which tea"};
  auto r = build_graph_memory_prompt_receipt(policy, c, std::nullopt, "m", agent);
  ASSERT_TRUE(r);
  const std::string all = c.to_prompt_block();
  EXPECT_EQ(r->assembled_with_memory_hash, base::blake3_hex(all));
  EXPECT_EQ(r->tokens_with_memory_o200k, tk::count_tokens_o200k(all));
  EXPECT_EQ(r->tokens_with_memory_chars_div4, all.size() / 4 + 1);
  EXPECT_EQ(r->assembled_graph_masked_zero_hash, r->assembled_without_memory_hash);
  EXPECT_EQ(r->tokens_graph_masked_zero_o200k, 0u);
  ASSERT_EQ(r->per_section_tokens_o200k.size(), 3u);
  EXPECT_EQ(r->per_section_tokens_o200k.at("KnownFacts"),
            tk::count_tokens_o200k("\n## KnownFacts\n- The user prefers tea\n"));
  for (const auto& [name, saved] : r->marginal_tokens_omitting_section_o200k) {
    EXPECT_LE(saved, r->tokens_with_memory_o200k) << name;
    EXPECT_GT(saved, 0u) << name;
  }
  EXPECT_EQ(r->marginal_tokens_omitting_section_o200k.count("Persona"), 0u);
  EXPECT_EQ(r->marginal_tokens_omitting_section_o200k.count("KnownConflicts"), 0u);

  nlohmann::json q = {
      {"conflict_lines", nlohmann::json::array()},       {"episodic_lines", c.recent_attempts},
      {"failure_recall_lines", nlohmann::json::array()}, {"pattern_candidate_lines", nlohmann::json::array()},
      {"procedural_lines", nlohmann::json::array()},     {"semantic_lines", c.known_facts},
      {"suggested_next_lines", c.suggested_next},        {"trajectory_recap_lines", nlohmann::json::array()}};
  EXPECT_EQ(r->memory_query_hash, blake3_hex_json_value(q));

  MemoryContextPolicy other = policy;
  other.max_semantic_lines += 1;
  auto r2 = build_graph_memory_prompt_receipt(other, c, std::nullopt, "m", agent);
  EXPECT_NE(r2->caps_hash, r->caps_hash);
  EXPECT_EQ(r2->memory_query_hash, r->memory_query_hash);
  std::swap(c.recent_attempts[0], c.recent_attempts[1]);
  EXPECT_NE(build_graph_memory_prompt_receipt(policy, c, std::nullopt, "m", agent)->memory_query_hash,
            r->memory_query_hash);
}

// The last policy's snapshot and hash are kept: each change of the policy (a number, a text, a
// float) reaches the next receipt, and going back gives the first receipt's again.
TEST_F(Accounting, EachPolicyChangeReachesTheNextReceipt) {
  PromptMemoryContext c;
  c.known_facts = {"The user prefers tea"};
  MemoryContextPolicy lines = policy, variant = policy, floor = policy;
  lines.max_semantic_lines += 2;
  variant.ab_variant = "treatment";
  floor.semantic_confidence_floor = 0.6F;
  for (const MemoryContextPolicy* p : {&policy, &lines, &lines, &variant, &floor, &policy}) {
    auto r = build_graph_memory_prompt_receipt(*p, c, std::nullopt, "m", agent);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->policy_snapshot, p->to_json());
    EXPECT_EQ(r->caps_hash, blake3_hex_json_value(p->to_json()));
  }
}

// Turn after turn the context changes a little (a new episode first, a fact added, a pattern's
// count raised): the receipt with the remembered counts equals the one counted afresh.
TEST_F(Accounting, RememberedTokenCountsGiveTheSameReceiptOverAChangingHistory) {
  PromptMemoryContext c;
  c.known_facts = {"The build uses CMake presets"};
  const std::string persona = "\n## Persona\n- Calm and exact\n";
  tk::forget_token_counts();
  for (int turn = 0; turn < 8; ++turn) {
    c.recent_attempts.insert(c.recent_attempts.begin(), "ep:" + std::to_string(10000000 + turn) + " tools=file_list");
    if (turn % 3 == 0) c.known_facts.push_back("fact " + std::to_string(turn));
    c.suggested_pattern_candidates = {"procedure -> file_list [candidate obs=" + std::to_string(turn) + "]"};
    const auto warm = build_graph_memory_prompt_receipt(policy, c, persona, "m", agent);
    tk::forget_token_counts();
    const auto cold = build_graph_memory_prompt_receipt(policy, c, persona, "m", agent);
    ASSERT_TRUE(warm && cold);
    EXPECT_EQ(warm->per_section_tokens_o200k, cold->per_section_tokens_o200k) << turn;
    EXPECT_EQ(warm->marginal_tokens_omitting_section_o200k, cold->marginal_tokens_omitting_section_o200k) << turn;
    EXPECT_EQ(warm->tokens_with_memory_o200k, cold->tokens_with_memory_o200k) << turn;
    EXPECT_EQ(warm->tokens_with_memory_cl100k, cold->tokens_with_memory_cl100k) << turn;
    EXPECT_EQ(warm->tokens_graph_masked_zero_o200k, cold->tokens_graph_masked_zero_o200k) << turn;
    EXPECT_EQ(warm->tokens_graph_masked_zero_cl100k, cold->tokens_graph_masked_zero_cl100k) << turn;
    EXPECT_EQ(warm->tokens_with_memory_o200k,
              tk::count_tokens_uncached(tk::Encoding::O200kBase, c.to_prompt_block() + persona))
        << turn;
  }
}

TEST_F(Accounting, NodesShownAgainAreRepeatsOfLaterPrompts) {
  const auto a = base::Uuid::v4();
  const auto b = base::Uuid::v4();
  PromptMemoryContext c;
  c.known_facts = {"fact a"};
  c.injected_refs = {ref("semantic", "KnownFacts", "fact a", a), ref("episodic", "RecentAttempts", "ep b", b),
                     ref("semantic", "KnownConflicts", "fact a again", a)};
  auto first = build_graph_memory_prompt_receipt(policy, c, std::nullopt, "m", agent);
  ASSERT_TRUE(first && first->utilization);
  const auto& u = *first->utilization;
  EXPECT_EQ(u.receipt_version, "gm_util/v2");
  EXPECT_EQ(u.injection_events, 3u);
  EXPECT_EQ(u.distinct_nodes_injected, 2u);
  EXPECT_EQ(u.injected_nodes_by_kind, (types::CountMap{{"episodic", 1}, {"semantic", 2}}));
  EXPECT_EQ(u.injected_node_turn_counts, (types::CountMap{{a.to_string(), 2}, {b.to_string(), 1}}));
  EXPECT_EQ(u.cross_turn_repeat_nodes, 0u);
  EXPECT_EQ(u.estimated_avoided_restatement_tokens_o200k, 0u);
  EXPECT_EQ(cross_turn_node_turn_count(agent, a.to_string()), 1u);  // once per prompt

  c.injected_refs.pop_back();
  c.injected_refs.erase(c.injected_refs.begin() + 1);  // only a
  c.injected_refs.push_back(ref("semantic", "KnownConflicts", "fact a again", a));
  auto second = build_graph_memory_prompt_receipt(policy, c, std::nullopt, "m", agent);
  ASSERT_TRUE(second && second->utilization);
  EXPECT_EQ(second->utilization->cross_turn_repeat_nodes, 1u);
  EXPECT_EQ(second->utilization->cross_turn_repeat_node_ids_sample, std::vector<std::string>{a.to_string()});
  EXPECT_EQ(second->utilization->estimated_avoided_restatement_tokens_o200k,
            tk::count_tokens_o200k("fact a") + tk::count_tokens_o200k("fact a again"));
  EXPECT_EQ(cross_turn_node_turn_count(agent, a.to_string()), 2u);
  EXPECT_EQ(cross_turn_node_turn_count(fresh_agent(), a.to_string()), 0u);  // per agent
}

TEST_F(Accounting, ThirtyRepeatsKeepASampleOfTwentyFour) {
  std::vector<InjectedMemoryRef> refs;
  for (int i = 0; i < 30; ++i) refs.push_back(ref("procedural", "SuggestedProcedure", "p", base::Uuid::v4()));
  ASSERT_TRUE(build_graph_memory_utilization_receipt(agent, refs));
  auto again = build_graph_memory_utilization_receipt(agent, refs);
  EXPECT_EQ(again->cross_turn_repeat_nodes, 30u);
  EXPECT_EQ(again->cross_turn_repeat_node_ids_sample.size(), 24u);
}

TEST_F(Accounting, SwitchesAndSeeding) {
  PromptMemoryContext c;
  c.known_facts = {"fact"};
  const auto id = base::Uuid::v4();
  c.injected_refs = {ref("semantic", "KnownFacts", "fact", id)};
  for (const char* off : {"false", "", "  OFF "}) {
    EnvGuard g("PLIX_GRAPH_MEMORY_UTILIZATION", std::string(off));
    auto r = build_graph_memory_prompt_receipt(policy, c, std::nullopt, "m", agent);
    ASSERT_TRUE(r) << off;
    EXPECT_FALSE(r->utilization) << off;
    EXPECT_EQ(nlohmann::json::parse(base::to_json(*r)).count("utilization"), 0u);
  }
  EXPECT_EQ(cross_turn_node_turn_count(agent, id.to_string()), 0u);
  {
    EnvGuard g("PLIX_GRAPH_MEMORY_UTILIZATION", std::string("disabled"));  // not an off word
    EXPECT_TRUE(build_graph_memory_prompt_receipt(policy, c, std::nullopt, "m", agent)->utilization);
  }
  for (const char* off : {"off", " Off ", "0", "no", ""}) {
    EnvGuard g("PLIX_GRAPH_MEMORY_ACCOUNTING", std::string(off));
    EXPECT_FALSE(build_graph_memory_prompt_receipt(policy, c, std::nullopt, "m", agent)) << off;
  }
  MemoryContextPolicy disabled = policy;
  disabled.enabled = false;
  EXPECT_FALSE(build_graph_memory_prompt_receipt(disabled, c, std::nullopt, "m", agent));
  MemoryContextPolicy temporary = policy;
  temporary.temporary_mode = true;
  EXPECT_FALSE(build_graph_memory_prompt_receipt(temporary, c, std::nullopt, "m", agent));

  seed_cross_turn_node_turn_counts({{agent, id.to_string(), 7}, {agent, "other", 2}});
  seed_cross_turn_node_turn_counts({{agent, id.to_string(), 3}});
  EXPECT_EQ(cross_turn_node_turn_count(agent, id.to_string()), 3u);  // the last count, not a sum
  EXPECT_EQ(cross_turn_node_turn_count(agent, "other"), 2u);
  auto r = build_graph_memory_prompt_receipt(policy, c, std::nullopt, "m", agent);
  EXPECT_EQ(r->utilization->cross_turn_repeat_nodes, 1u);
  EXPECT_EQ(cross_turn_node_turn_count(agent, id.to_string()), 4u);
}

}  // namespace
}  // namespace kestovan::runtime::graph::graph_memory_accounting
