#pragma once
// Turns a stored conversation into one a provider accepts: orphaned, misplaced, missing and
// duplicated tool results, empty and aborted messages, and same-role runs are repaired.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/types/message.hpp"

namespace kestovan::runtime::context {

struct RepairStats {
  std::size_t orphaned_results_removed = 0;
  std::size_t empty_messages_removed = 0;
  std::size_t messages_merged = 0;
  std::size_t results_reordered = 0;
  std::size_t synthetic_results_inserted = 0;
  std::size_t duplicates_removed = 0;
  friend bool operator==(const RepairStats&, const RepairStats&) = default;
};

inline constexpr std::string_view kSyntheticToolResult = "[Tool execution was interrupted or lost]";

std::pair<std::vector<types::Message>, RepairStats> validate_and_repair_with_stats(
    std::span<const types::Message> messages);

// Drops old heartbeat exchanges the agent answered with NO_REPLY (all but the most
// recent `keep_recent` messages are examined).
void prune_heartbeat_turns(std::vector<types::Message>& messages, std::size_t keep_recent);

// A tool result's text for summaries: long base64 runs and injection markers removed,
// capped at 10000 bytes.
std::string strip_tool_result_details(std::string_view text);

}  // namespace kestovan::runtime::context
