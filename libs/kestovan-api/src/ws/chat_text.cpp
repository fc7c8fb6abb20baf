#include "ws/chat_text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/llm/llm_errors.hpp"

namespace kestovan::api::ws {

namespace llm = runtime::llm;

std::string strip_think_tags(std::string_view text) {
  static constexpr std::string_view kOpen = "<think>";
  static constexpr std::string_view kClose = "</think>";
  std::string out;
  std::string_view rest = text;
  for (;;) {
    auto open = rest.find(kOpen);
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    auto close = rest.find(kClose, open);
    if (close == std::string_view::npos) return out;
    rest.remove_prefix(close + kClose.size());
  }
}

std::string sanitize_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = base::utf8::decode(text, pos);
    bool control = (cp < 32 && cp != '\t' && cp != '\n') || (cp >= 127 && cp <= 159);
    if (!control) kept.append(text.substr(start, pos - start));
  }
  return std::string(base::utf8::trim(kept));
}

std::string sanitize_user_input(std::string_view raw) {
  if (!raw.empty() && raw.front() == '{') {
    auto value = nlohmann::json::parse(raw, nullptr, false);
    if (value.is_object()) {
      auto type = value.find("type");
      auto content = value.find("content");
      if (type != value.end() && *type == "message" && content != value.end() && content->is_string())
        return sanitize_text(content->get_ref<const std::string&>());
    }
  }
  return sanitize_text(raw);
}

namespace {

std::optional<std::uint16_t> status_after_marker(std::string_view text) {
  for (std::string_view marker : {"API error (", "status: ", "HTTP ", "StatusCode("}) {
    auto at = text.find(marker);
    if (at == std::string_view::npos) continue;
    std::size_t i = at + marker.size();
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == i) continue;
    std::uint64_t value = 0;
    bool fits = true;
    for (std::size_t k = i; k < end && fits; ++k) {
      value = value * 10 + static_cast<std::uint64_t>(text[k] - '0');
      fits = value <= 65535;
    }
    if (fits) return static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

}  // namespace

std::string classify_streaming_error(std::string_view t) {
  if (contains(t, "Agent not found")) return "Agent not found. It may have been stopped or deleted.";
  if (contains(t, "quota") || contains(t, "Quota"))
    return "Token quota exceeded. Try /compact or /new to free up space.";
  auto c = llm::classify_error(t, status_after_marker(t));
  switch (c.category) {
    case llm::LlmErrorCategory::RateLimit:
      if (c.suggested_delay_ms) {
        auto secs = std::max<std::uint64_t>(*c.suggested_delay_ms / 1000, 1);
        return fmt::format("Rate limited. Wait ~{}s and try again.", secs);
      }
      return "Rate limited. Wait a moment and try again.";
    case llm::LlmErrorCategory::Billing:
      return "Billing issue. " + c.sanitized_message;
    case llm::LlmErrorCategory::ContextOverflow:
      return "Context is full. Try /compact or /new.";
    case llm::LlmErrorCategory::Format:
      if (contains(t, "Claude Code CLI") || contains(t, "claude auth")) return std::string(t);
      return c.sanitized_message;
    case llm::LlmErrorCategory::ModelNotFound:
      if (contains(t, kOllamaCloudHost))
        return fmt::format(
            "Model not found on Ollama Cloud. Check your OLLAMA_API_KEY and model id (GET /api/models). See {}.",
            kOllamaCloudSearchUrl);
      if (contains(t, "localhost:11434") || contains(t, "ollama"))
        return "Model not found on Ollama. Run `ollama pull <model>` first (or `ollama signin` + a `*-cloud` model). "
               "Use /model to see options.";
      return c.sanitized_message + ". Use /model to see options.";
    case llm::LlmErrorCategory::Auth:
    case llm::LlmErrorCategory::Overloaded:
    case llm::LlmErrorCategory::Timeout:
      return c.sanitized_message;
  }
  return c.sanitized_message;
}

}  // namespace kestovan::api::ws
