#include "kestovan/types/graph_memory_accounting.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/values.hpp"

namespace kestovan::types {
namespace {

TEST(GraphMemoryPromptReceipt, MinimalReceiptHasTwentyKeys) {
  GraphMemoryPromptReceipt r;
  r.caps_hash = "c";
  r.memory_query_hash = "q";
  r.assembled_with_memory_hash = "w";
  r.assembled_without_memory_hash = "wo";
  r.model_id = "gpt-4o";
  r.tokenizer_version = "tiktoken@0.7";
  r.tokens_with_memory_cl100k = 10;
  r.tokens_without_memory_cl100k = 8;
  r.tokens_with_memory_o200k = 9;
  r.tokens_without_memory_o200k = 7;
  r.tokens_with_memory_chars_div4 = 12;
  r.tokens_without_memory_chars_div4 = 10;
  r.tokens_graph_masked_zero_o200k = 6;
  r.tokens_graph_masked_zero_cl100k = std::numeric_limits<std::uint64_t>::max();
  r.assembled_graph_masked_zero_hash = "z";
  const std::string text = base::to_json(r);
  EXPECT_EQ(text, R"({"baseline_id":"deterministic_graph_mask_zero","assembler_version":"gm_asm/v1","caps_hash":"c",)"
                  R"("memory_query_hash":"q","assembled_with_memory_hash":"w","assembled_without_memory_hash":"wo",)"
                  R"("policy_snapshot":null,"model_id":"gpt-4o","tokenizer_version":"tiktoken@0.7",)"
                  R"("tokens_with_memory_cl100k":10,"tokens_without_memory_cl100k":8,"tokens_with_memory_o200k":9,)"
                  R"("tokens_without_memory_o200k":7,"tokens_with_memory_chars_div4":12,)"
                  R"("tokens_without_memory_chars_div4":10,"tokens_graph_masked_zero_o200k":6,)"
                  R"("tokens_graph_masked_zero_cl100k":18446744073709551615,"assembled_graph_masked_zero_hash":"z",)"
                  R"("per_section_tokens_o200k":{},"marginal_tokens_omitting_section_o200k":{}})");
  nlohmann::json j = base::to_json_value(r);
  EXPECT_EQ(j.size(), 20u);
  EXPECT_TRUE(j["policy_snapshot"].is_null());
  EXPECT_EQ(j["tokens_graph_masked_zero_cl100k"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

TEST(GraphMemoryPromptReceipt, SectionsSortedAndUtilizationNested) {
  GraphMemoryPromptReceipt r;
  r.policy_snapshot = nlohmann::json{{"max_nodes", 8}};
  r.shadow_graph_masked_zero_baseline_id = "deterministic_graph_mask_zero_with_persona";
  r.per_section_tokens_o200k = {{"facts", 3}, {"Zeta", 1}, {"alpha", 2}};
  GraphMemoryUtilizationReceipt u;
  u.injection_events = 4;
  u.distinct_nodes_injected = 3;
  r.utilization = u;
  const std::string text = base::to_json(r);
  EXPECT_NE(text.find(R"("per_section_tokens_o200k":{"Zeta":1,"alpha":2,"facts":3})"), std::string::npos);
  EXPECT_NE(text.find(R"("policy_snapshot":{"max_nodes":8})"), std::string::npos);
  EXPECT_NE(text.find(R"("assembled_graph_masked_zero_hash":"","shadow_graph_masked_zero_baseline_id":)"
                      R"("deterministic_graph_mask_zero_with_persona","per_section_tokens_o200k")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("utilization":{"receipt_version":"gm_util/v2","injection_events":4,)"
                      R"("distinct_nodes_injected":3,"injected_nodes_by_kind":{},"cross_turn_repeat_nodes":0,)"
                      R"("cross_turn_repeat_node_ids_sample":[],"estimated_avoided_restatement_tokens_o200k":0}})"),
            std::string::npos);
  kestovan::test::expect_direct_writes_are_the_trees(r);  // the row's text and the reply's value as before
}

TEST(GraphMemoryUtilizationReceipt, OmitsOnlyEmptyTurnCounts) {
  GraphMemoryUtilizationReceipt u;
  u.injected_nodes_by_kind = {{"fact", 2}, {"episode", 1}};
  u.cross_turn_repeat_nodes = 1;
  u.cross_turn_repeat_node_ids_sample = {"n1"};
  u.estimated_avoided_restatement_tokens_o200k = 40;
  EXPECT_EQ(base::to_json(u),
            R"({"receipt_version":"gm_util/v2","injection_events":0,"distinct_nodes_injected":0,)"
            R"("injected_nodes_by_kind":{"episode":1,"fact":2},"cross_turn_repeat_nodes":1,)"
            R"("cross_turn_repeat_node_ids_sample":["n1"],"estimated_avoided_restatement_tokens_o200k":40})");
  u.injected_node_turn_counts = {{"n1", 3}};
  EXPECT_NE(base::to_json(u).find(R"("cross_turn_repeat_nodes":1,"injected_node_turn_counts":{"n1":3},)"),
            std::string::npos);
}

}  // namespace
}  // namespace kestovan::types
