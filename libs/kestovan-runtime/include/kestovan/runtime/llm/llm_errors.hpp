// One classification of every provider failure: the agent loop's retries, the provider
// cooldown and the chat front ends all act on the same verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestovan::runtime::llm {

enum class LlmErrorCategory {
  RateLimit,
  Overloaded,
  Timeout,
  Billing,
  Auth,
  ContextOverflow,
  Format,
  ModelNotFound,
};

struct ClassifiedError {
  LlmErrorCategory category = LlmErrorCategory::Format;
  std::string sanitized_message;  // safe to show to the user; credentials redacted
  std::string raw_message;        // the input text, unchanged: never show or log it
  bool is_retryable = false;
  bool is_billing = false;
  std::optional<std::uint64_t> suggested_delay_ms;
};

ClassifiedError classify_error(std::string_view message, std::optional<std::uint16_t> status);
std::string sanitize_for_user(LlmErrorCategory category, std::string_view raw);
std::string sanitize_raw_excerpt(std::string_view raw);
bool is_html_error_page(std::string_view text);
std::optional<std::uint64_t> extract_retry_delay(std::string_view text);
// Caps to `limit` Unicode characters, ending in "..." when cut.
std::string cap_message(std::string_view text, std::size_t limit);
bool matches_any(std::string_view lowered, std::span<const std::string_view> patterns);

// Replaces API keys and bearer tokens in a text by "<redacted>".
std::string redact_credentials(std::string_view text);

std::string_view category_label(LlmErrorCategory category);
std::string_view category_fallback_text(LlmErrorCategory category);

}  // namespace kestovan::runtime::llm
