#pragma once
// Replaces the older part of a long conversation with a summary written by the agent's own
// model, and measures how full a conversation is against a context window.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/message.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::memory {
struct Session;
}

namespace kestovan::runtime::context {

struct CompactionConfig {
  std::size_t compaction_threshold = 30;
  std::size_t keep_recent = 10;
  double chunk_ratio_base = 0.4;
  double chunk_ratio_floor = 0.15;
  double char_budget_margin = 1.2;
  std::size_t char_budget = 80000;
  std::uint32_t summary_max_tokens = 1024;
  std::uint32_t summary_attempts = 3;
};

struct CompactionResult {
  std::string summary;
  std::vector<types::Message> kept_messages;
  std::size_t compacted_count = 0;
  std::uint32_t chunks_used = 0;
  bool used_fallback = false;
};

enum class ContextPressure : std::uint8_t { Low, Medium, High, Critical };
std::string_view to_string(ContextPressure p);

struct ContextReport {
  std::string recommendation;
  std::uint64_t estimated_tokens = 0;
  std::uint64_t context_window = 1;
  double usage_percent = 0;
  std::size_t message_count = 0;
  std::uint64_t system_prompt_tokens = 0;
  std::uint64_t message_tokens = 0;
  std::uint64_t tool_tokens = 0;
  ContextPressure pressure = ContextPressure::Low;
};

// Bytes of the request / 4: system prompt, each message's text size + 16, each tool's
// name, description and compact JSON schema.
std::uint64_t estimate_token_count(std::span<const types::Message> messages,
                                   const std::optional<std::string>& system_prompt,
                                   const std::vector<types::ToolDefinition>* tools);
// The same, with the system prompt's and the tools' characters counted by the caller (the tools'
// by tool_definition_chars), for a caller that estimates often with the same tools.
std::uint64_t estimate_token_count(std::span<const types::Message> messages, std::uint64_t fixed_chars);
// The tools' share of the estimate: each tool's name, description and compact JSON schema.
std::uint64_t tool_definition_chars(std::span<const types::ToolDefinition> tools);

ContextReport generate_context_report(std::span<const types::Message> messages,
                                      const std::optional<std::string>& system_prompt,
                                      const std::vector<types::ToolDefinition>* tools, std::uint64_t context_window);
std::string format_context_report(const ContextReport& report);

std::string build_conversation_text(std::span<const types::Message> messages, const CompactionConfig& config);

boost::asio::awaitable<std::expected<std::string, std::string>> summarize_messages(llm::LlmDriverPtr driver,
                                                                                   std::string model,
                                                                                   std::vector<types::Message> messages,
                                                                                   CompactionConfig config);
boost::asio::awaitable<std::expected<std::string, std::string>> summarize_in_chunks(
    llm::LlmDriverPtr driver, std::string model, std::vector<types::Message> messages, CompactionConfig config);
boost::asio::awaitable<CompactionResult> compact_session(llm::LlmDriverPtr driver, std::string model,
                                                         const memory::Session& session, CompactionConfig config);

}  // namespace kestovan::runtime::context
