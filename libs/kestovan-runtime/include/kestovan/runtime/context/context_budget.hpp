#pragma once
// Keeps tool results inside the model's context window: one result is cut to 30 % of the
// window when it is produced, and all results together are held under 75 % before each call.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestovan/types/message.hpp"

namespace kestovan::runtime::context {

struct ContextBudget {
  std::uint64_t context_window_tokens = 200000;
  double tool_chars_per_token = 2.0;
  double general_chars_per_token = 4.0;

  std::size_t single_result_budget() const;
  std::size_t guard_headroom() const;
  std::size_t guard_per_result_cap() const;
};

std::string truncate_tool_result_dynamic(std::string_view text, const ContextBudget& budget);
std::size_t apply_context_guard(std::span<types::Message> messages, const ContextBudget& budget);
std::string truncate_to(std::string_view text, std::size_t max_bytes);

}  // namespace kestovan::runtime::context
