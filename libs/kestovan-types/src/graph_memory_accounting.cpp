// The readers and writers of graph_memory_accounting.hpp's records, compiled once here.
#include "kestovan/types/graph_memory_accounting.hpp"

#include <tuple>
#include <type_traits>

namespace kestovan::types {

// The moves are declared noexcept in the header; they are only if every member's are.
using GraphMemoryPromptReceiptMembers =
    std::tuple<decltype(GraphMemoryPromptReceipt::baseline_id), decltype(GraphMemoryPromptReceipt::policy_snapshot),
               decltype(GraphMemoryPromptReceipt::tokens_with_memory_o200k),
               decltype(GraphMemoryPromptReceipt::per_section_tokens_o200k),
               decltype(GraphMemoryPromptReceipt::utilization)>;
static_assert(std::is_nothrow_move_constructible_v<GraphMemoryPromptReceiptMembers> &&
              std::is_nothrow_move_assignable_v<GraphMemoryPromptReceiptMembers>);
GraphMemoryPromptReceipt::GraphMemoryPromptReceipt(const GraphMemoryPromptReceipt&) = default;
GraphMemoryPromptReceipt::GraphMemoryPromptReceipt(GraphMemoryPromptReceipt&&) noexcept = default;
GraphMemoryPromptReceipt& GraphMemoryPromptReceipt::operator=(const GraphMemoryPromptReceipt&) = default;
GraphMemoryPromptReceipt& GraphMemoryPromptReceipt::operator=(GraphMemoryPromptReceipt&&) noexcept = default;
GraphMemoryPromptReceipt::~GraphMemoryPromptReceipt() = default;

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::GraphMemoryUtilizationReceipt);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::GraphMemoryPromptReceipt);
