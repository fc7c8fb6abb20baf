#pragma once
// Per-turn receipts of what the graph-memory block added to a prompt: token counts with and
// without it, digests of the assembly's inputs and outputs, per-section counts, and how
// often the same memory nodes came back. Written as JSON (text or value tree) only.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

// Section name (or node id, node kind) to a count; iterates in ascending byte order.
using CountMap = std::map<std::string, std::uint64_t>;

struct GraphMemoryUtilizationReceipt {
  std::string receipt_version = "gm_util/v2";
  std::uint64_t injection_events = 0;
  std::uint64_t distinct_nodes_injected = 0;
  CountMap injected_nodes_by_kind;
  std::uint64_t cross_turn_repeat_nodes = 0;
  CountMap injected_node_turn_counts;  // left out when empty
  std::vector<std::string> cross_turn_repeat_node_ids_sample;
  std::uint64_t estimated_avoided_restatement_tokens_o200k = 0;

  static constexpr std::string_view record_name = "GraphMemoryUtilizationReceipt";
  static constexpr auto fields = base::record_fields(
      base::field("receipt_version", &GraphMemoryUtilizationReceipt::receipt_version),
      base::field("injection_events", &GraphMemoryUtilizationReceipt::injection_events),
      base::field("distinct_nodes_injected", &GraphMemoryUtilizationReceipt::distinct_nodes_injected),
      base::field("injected_nodes_by_kind", &GraphMemoryUtilizationReceipt::injected_nodes_by_kind),
      base::field("cross_turn_repeat_nodes", &GraphMemoryUtilizationReceipt::cross_turn_repeat_nodes),
      base::field("injected_node_turn_counts", &GraphMemoryUtilizationReceipt::injected_node_turn_counts)
          .skip_if([](const CountMap& m) { return m.empty(); }),
      base::field("cross_turn_repeat_node_ids_sample",
                  &GraphMemoryUtilizationReceipt::cross_turn_repeat_node_ids_sample),
      base::field("estimated_avoided_restatement_tokens_o200k",
                  &GraphMemoryUtilizationReceipt::estimated_avoided_restatement_tokens_o200k));
};

struct GraphMemoryPromptReceipt {
  std::string baseline_id = "deterministic_graph_mask_zero";
  std::string assembler_version = "gm_asm/v1";
  std::string caps_hash;
  std::string memory_query_hash;
  std::string assembled_with_memory_hash;
  std::string assembled_without_memory_hash;
  nlohmann::json policy_snapshot;  // written always, null included
  std::string model_id;
  std::string tokenizer_version;  // token-counting library, "name@version"
  std::uint64_t tokens_with_memory_cl100k = 0;
  std::uint64_t tokens_without_memory_cl100k = 0;
  std::uint64_t tokens_with_memory_o200k = 0;
  std::uint64_t tokens_without_memory_o200k = 0;
  std::uint64_t tokens_with_memory_chars_div4 = 0;
  std::uint64_t tokens_without_memory_chars_div4 = 0;
  std::uint64_t tokens_graph_masked_zero_o200k = 0;
  std::uint64_t tokens_graph_masked_zero_cl100k = 0;
  std::string assembled_graph_masked_zero_hash;
  std::string shadow_graph_masked_zero_baseline_id;  // left out when empty
  CountMap per_section_tokens_o200k;
  CountMap marginal_tokens_omitting_section_o200k;
  std::optional<GraphMemoryUtilizationReceipt> utilization;  // left out when absent

  // Declared here and defaulted in the .cpp: the member-wise copies, moves and destructor
  // of this many fields are compiled once instead of in every file that passes one around.
  // The default constructor stays defaulted here, so `T{}` still zero-fills what has no
  // initialiser.
  GraphMemoryPromptReceipt() = default;
  GraphMemoryPromptReceipt(const GraphMemoryPromptReceipt&);
  GraphMemoryPromptReceipt(GraphMemoryPromptReceipt&&) noexcept;
  GraphMemoryPromptReceipt& operator=(const GraphMemoryPromptReceipt&);
  GraphMemoryPromptReceipt& operator=(GraphMemoryPromptReceipt&&) noexcept;
  ~GraphMemoryPromptReceipt();

  static constexpr std::string_view record_name = "GraphMemoryPromptReceipt";
  static constexpr auto fields = base::record_fields(
      base::field("baseline_id", &GraphMemoryPromptReceipt::baseline_id),
      base::field("assembler_version", &GraphMemoryPromptReceipt::assembler_version),
      base::field("caps_hash", &GraphMemoryPromptReceipt::caps_hash),
      base::field("memory_query_hash", &GraphMemoryPromptReceipt::memory_query_hash),
      base::field("assembled_with_memory_hash", &GraphMemoryPromptReceipt::assembled_with_memory_hash),
      base::field("assembled_without_memory_hash", &GraphMemoryPromptReceipt::assembled_without_memory_hash),
      base::field("policy_snapshot", &GraphMemoryPromptReceipt::policy_snapshot),
      base::field("model_id", &GraphMemoryPromptReceipt::model_id),
      base::field("tokenizer_version", &GraphMemoryPromptReceipt::tokenizer_version),
      base::field("tokens_with_memory_cl100k", &GraphMemoryPromptReceipt::tokens_with_memory_cl100k),
      base::field("tokens_without_memory_cl100k", &GraphMemoryPromptReceipt::tokens_without_memory_cl100k),
      base::field("tokens_with_memory_o200k", &GraphMemoryPromptReceipt::tokens_with_memory_o200k),
      base::field("tokens_without_memory_o200k", &GraphMemoryPromptReceipt::tokens_without_memory_o200k),
      base::field("tokens_with_memory_chars_div4", &GraphMemoryPromptReceipt::tokens_with_memory_chars_div4),
      base::field("tokens_without_memory_chars_div4", &GraphMemoryPromptReceipt::tokens_without_memory_chars_div4),
      base::field("tokens_graph_masked_zero_o200k", &GraphMemoryPromptReceipt::tokens_graph_masked_zero_o200k),
      base::field("tokens_graph_masked_zero_cl100k", &GraphMemoryPromptReceipt::tokens_graph_masked_zero_cl100k),
      base::field("assembled_graph_masked_zero_hash", &GraphMemoryPromptReceipt::assembled_graph_masked_zero_hash),
      base::field("shadow_graph_masked_zero_baseline_id",
                  &GraphMemoryPromptReceipt::shadow_graph_masked_zero_baseline_id)
          .skip_if([](const std::string& s) { return s.empty(); }),
      base::field("per_section_tokens_o200k", &GraphMemoryPromptReceipt::per_section_tokens_o200k),
      base::field("marginal_tokens_omitting_section_o200k",
                  &GraphMemoryPromptReceipt::marginal_tokens_omitting_section_o200k),
      base::field("utilization", &GraphMemoryPromptReceipt::utilization).omit_if_absent());
};

}  // namespace kestovan::types

// Readers and writers compiled once, in graph_memory_accounting.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::GraphMemoryUtilizationReceipt);
KESTOVAN_EXTERN_RECORD(kestovan::types::GraphMemoryPromptReceipt);
