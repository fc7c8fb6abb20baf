#include "tessik/provider_api/conversation_detection.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>

#include "text_tests.hpp"

namespace tessik::provider_api {

namespace {

namespace utf8 = kestovan::base::utf8;
using detail::contains;
using detail::contains_any;

constexpr std::array<std::string_view, 20> STATUS_QUERY_PHRASES = {"what is next",
                                                                   "what's next",
                                                                   "whats next",
                                                                   "what remains",
                                                                   "what's left",
                                                                   "what is left",
                                                                   "what else",
                                                                   "what still",
                                                                   "what's outstanding",
                                                                   "what is outstanding",
                                                                   "where are we on",
                                                                   "where are we with",
                                                                   "what have we scraped",
                                                                   "what have we covered",
                                                                   "what's been done",
                                                                   "still outstanding",
                                                                   "still need to",
                                                                   "scrape",
                                                                   "scraping",
                                                                   "scraper"};

constexpr std::array<std::string_view, 27> ACTION_VERBS = {
    "run",     "search",  "find", "read", "write", "create", "analyze", "check", "validate",
    "compile", "execute", "help", "show", "get",   "fetch",  "open",    "list",  "delete",
    "update",  "fix",     "edit", "save", "make",  "build",  "deploy",  "test",  "debug"};

constexpr std::array<std::string_view, 21> SHORT_ACK_PHRASES = {
    "ok",           "okay", "k",      "thanks", "thank you", "ty",       "go ahead",    "please respond",
    "please reply", "yes",  "yep",    "yeah",   "sure",      "continue", "sounds good", "do it",
    "proceed",      "pls",  "please", "go",     "y"};

constexpr std::array<std::string_view, 4> GRATITUDE_WORDS = {"ty", "thx", "thanks", "thank you"};

template <std::size_t N>
bool equals_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (text == w) return true;
  return false;
}

bool is_market_question(std::string_view lower) {
  if (contains_any(lower, std::array<std::string_view, 3>{"stock photo", "stock image", "stock footage"})) return false;
  const bool security = contains_any(lower, std::array<std::string_view, 4>{"stock", "share price", "equity", "aapl"});
  if (security &&
      contains_any(lower, std::array<std::string_view, 9>{"price", "quote", "trading", "worth", "market cap", "today",
                                                          "right now", "currently", "now"}))
    return true;
  if ((contains(lower, "what is") || contains(lower, "what's")) && contains(lower, "stock")) return true;
  return contains(lower, "weather") &&
         contains_any(lower, std::array<std::string_view, 4>{"?", "today", "tomorrow", "forecast"});
}

// The word with every non-alphabetic character trimmed from both ends.
std::string_view trim_non_alphabetic(std::string_view word) {
  auto alpha_at = [&](std::size_t pos, std::size_t& next) {
    std::size_t p = pos;
    const char32_t cp = utf8::decode(word, p);
    next = p;
    return utf8::is_alphabetic(cp);
  };
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t next = 0;
    if (alpha_at(start, next)) break;
    start = next;
  }
  std::size_t end = word.size();
  while (end > start) {
    std::size_t begin = utf8::floor_char_boundary(word, end - 1);
    std::size_t next = 0;
    if (alpha_at(begin, next)) break;
    end = begin;
  }
  return word.substr(start, end - start);
}

bool role_is(const ChatMessage& m, std::string_view role) { return kestovan::base::ascii_iequals(m.role, role); }

}  // namespace

bool has_action_intent(std::string_view message) {
  const std::string_view trimmed = utf8::trim(message);
  if (utf8::split_whitespace(trimmed).size() > 12) return true;
  const std::string lower = utf8::to_lower(trimmed);
  if (is_market_question(lower)) return true;
  if (contains_any(lower, STATUS_QUERY_PHRASES)) return true;
  if (contains(trimmed, "://") || contains(trimmed, "`") || contains(trimmed, "~/") || contains(trimmed, "\\"))
    return true;
  if (contains(lower, ".plix") || contains(lower, "mcp_")) return true;
  for (auto word : utf8::split_whitespace(lower))
    if (equals_any(trim_non_alphabetic(word), ACTION_VERBS)) return true;
  return false;
}

bool is_pure_gratitude_short_ack(std::string_view message) {
  const std::string lower = kestovan::base::ascii_lower(detail::trim_ascii_punctuation(utf8::trim(message)));
  return equals_any(lower, GRATITUDE_WORDS);
}

bool is_short_ack_or_ping_for_tool_latch(std::string_view message) {
  const std::string_view trimmed = utf8::trim(message);
  if (trimmed.empty()) return false;
  if (utf8::char_count(trimmed) > 56) return false;
  if (contains(trimmed, "\n")) return false;
  if (equals_any(kestovan::base::ascii_lower(detail::trim_ascii_punctuation(trimmed)), SHORT_ACK_PHRASES)) return true;
  const std::string lower = kestovan::base::ascii_lower(trimmed);
  if (contains(lower, "please provide your response") || contains(lower, "please provide a response")) return true;
  return utf8::char_count(trimmed) < 23;
}

bool infer_transcript_recent_tool_activity(std::span<const ChatMessage> messages) {
  bool passed_user = false;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (role_is(*it, "tool")) return true;
    if (role_is(*it, "assistant")) {
      const std::string lower = kestovan::base::ascii_lower(it->content);
      if (contains(lower, "[tool_use") || contains(lower, "tool_use_id") || contains(lower, "\"type\":\"tool_use\"") ||
          contains(lower, "tool_result"))
        return true;
    } else if (role_is(*it, "user")) {
      if (passed_user) return false;
      passed_user = true;
    }
  }
  return false;
}

std::uint64_t tool_capability_cooldown_secs() {
  constexpr std::uint64_t kDefault = 900;
  auto v = detail::env_text("TESSIK_TOOL_CAPABILITY_COOLDOWN_SEC");
  if (!v) return kDefault;
  std::string_view t = utf8::trim(*v);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return kDefault;
  std::uint64_t secs = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
  if (ec != std::errc() || ptr != t.data() + t.size()) return kDefault;
  return secs;
}

bool conversation_detection_enabled() { return !detail::env_switch_on("TESSIK_DISABLE_CONVERSATION_DETECTION"); }

bool conversation_suppress_tools_gated_at(std::span<const ChatMessage> messages, std::optional<bool> manifest_override,
                                          std::optional<std::uint64_t> last_tool_activity_ms,
                                          bool session_tool_activity, std::uint64_t now_ms) {
  if (manifest_override) return *manifest_override;
  const bool recent = session_tool_activity || infer_transcript_recent_tool_activity(messages);
  bool cooling = false;
  const std::uint64_t cooldown = tool_capability_cooldown_secs();
  if (cooldown != 0 && last_tool_activity_ms) {
    const std::uint64_t since = now_ms > *last_tool_activity_ms ? now_ms - *last_tool_activity_ms : 0;
    const std::uint64_t window = cooldown > std::numeric_limits<std::uint64_t>::max() / 1000
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : cooldown * 1000;
    cooling = since < window;
  }
  if (cooling || recent || !conversation_detection_enabled()) return false;

  auto latest = messages.rend();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (role_is(*it, "user")) {
      latest = it;
      break;
    }
  if (latest == messages.rend()) return true;
  const std::string_view text = utf8::trim(latest->content);
  if (text.empty()) return true;
  if (has_action_intent(text)) return false;
  auto previous = messages.rend();
  for (auto it = std::next(latest); it != messages.rend(); ++it)
    if (role_is(*it, "user")) {
      previous = it;
      break;
    }
  if (previous == messages.rend() || utf8::trim(previous->content).empty()) return true;
  if (is_short_ack_or_ping_for_tool_latch(text) && !is_pure_gratitude_short_ack(text))
    return !has_action_intent(previous->content);
  return true;
}

bool conversation_suppress_tools_gated(std::span<const ChatMessage> messages, std::optional<bool> manifest_override,
                                       std::optional<std::uint64_t> last_tool_activity_ms, bool session_tool_activity) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return conversation_suppress_tools_gated_at(messages, manifest_override, last_tool_activity_ms, session_tool_activity,
                                              ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

}  // namespace tessik::provider_api
