#include "kestovan/runtime/llm/llm_errors.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::llm {

namespace {

using namespace std::string_view_literals;

constexpr std::array kRateLimit = {
    "rate limit"sv,          "rate_limit"sv,          "too many requests"sv,  "exceeded quota"sv,
    "exceeded your quota"sv, "resource exhausted"sv,  "resource_exhausted"sv, "quota exceeded"sv,
    "tokens per minute"sv,   "requests per minute"sv, "tpm limit"sv,          "rpm limit"sv,
};
constexpr std::array kBilling = {
    "payment required"sv, "insufficient credits"sv, "credit balance"sv,
    "billing"sv,          "insufficient balance"sv, "usage limit"sv,
};
constexpr std::array kContext = {
    "context_length_exceeded"sv, "context length"sv,     "context_length"sv,  "maximum context"sv,
    "context window"sv,          "token limit"sv,        "too many tokens"sv, "max_tokens_exceeded"sv,
    "max tokens exceeded"sv,     "prompt is too long"sv, "input too long"sv,  "context.length"sv,
};
constexpr std::array kModelNotFound = {
    "model not found"sv,   "model_not_found"sv,   "unknown model"sv, "does not exist"sv, "not_found"sv,
    "model unavailable"sv, "model_unavailable"sv, "no such model"sv, "invalid model"sv,  "is not found"sv,
};
constexpr std::array kAccess = {
    "quota"sv,      "limit"sv,         "balance"sv,        "credit"sv,      "billing"sv,
    "region"sv,     "not available"sv, "not supported"sv,  "not allowed"sv, "access denied"sv,
    "permission"sv, "insufficient"sv,  "exceeded"sv,       "capacity"sv,    "blocked"sv,
    "restricted"sv, "not enabled"sv,   "does not exist"sv, "model"sv,
};
constexpr std::array kAuth = {
    "invalid api key"sv,      "invalid api_key"sv,       "invalid apikey"sv,    "incorrect api key"sv,
    "invalid x-api-key"sv,    "invalid token"sv,         "unauthorized"sv,      "invalid_auth"sv,
    "authentication_error"sv, "authentication failed"sv, "api key not found"sv, "api key is missing"sv,
    "invalid credentials"sv,  "not authenticated"sv,
};
constexpr std::array kEmptyResponse = {
    "eof while parsing a value"sv, "eof while parsing"sv,      "provider returned empty response"sv,
    "empty response body"sv,       "unexpected end of json"sv, "unexpected eof"sv,
};
constexpr std::array kFormat = {
    "invalid request"sv,  "invalid_request"sv,  "malformed"sv,         "tool_use"sv,          "schema"sv,
    "validation error"sv, "validation_error"sv, "invalid parameter"sv, "invalid_parameter"sv, "missing required"sv,
    "bad request"sv,      "bad_request"sv,
};
constexpr std::array kOverloaded = {
    "overloaded"sv, "overloaded_error"sv, "service unavailable"sv,   "service_unavailable"sv,   "high demand"sv,
    "capacity"sv,   "server_error"sv,     "internal server error"sv, "internal_server_error"sv,
};
constexpr std::array kTimeout = {
    "timeout"sv,       "timed out"sv,    "deadline exceeded"sv, "etimedout"sv,
    "econnreset"sv,    "econnrefused"sv, "econnaborted"sv,      "epipe"sv,
    "ehostunreach"sv,  "enetunreach"sv,  "connection reset"sv,  "connection refused"sv,
    "network error"sv, "fetch failed"sv,
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_html_error_page_lowered(std::string_view lower) {
  if (contains(lower, "<!doctype") || contains(lower, "<html") || contains(lower, "cf-error-code") ||
      contains(lower, "cf-error-type"))
    return true;
  if (contains(lower, "cloudflare")) {
    for (int code = 521; code <= 530; ++code) {
      if (contains(lower, std::to_string(code))) return true;
    }
  }
  return false;
}

bool is_token_char(char32_t cp) { return cp == U'_' || cp == U'-' || base::utf8::is_alphanumeric(cp); }

// Replaces every "<prefix><token>" whose token is longer than 4 bytes by "<redacted>".
std::string redact_prefix(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto at = text.find(prefix, pos);
    if (at == std::string_view::npos) break;
    std::size_t end = at + prefix.size();
    std::size_t cursor = end;
    while (cursor < text.size()) {
      std::size_t next = cursor;
      char32_t cp = base::utf8::decode(text, next);
      if (!is_token_char(cp)) break;
      cursor = next;
    }
    out.append(text.substr(pos, at - pos));
    if (cursor - end > 4) {
      out.append("<redacted>");
    } else {
      out.append(text.substr(at, cursor - at));
    }
    pos = cursor;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// A bearer token ends at white space, a quote or a comma; OAuth and JWT tokens hold ".", "/",
// "+", "=" and "~", so the token rule of the key prefixes would leave most of them in view.
bool ends_bearer_token(char32_t cp) {
  return cp == U'"' || cp == U'\'' || cp == U'`' || cp == U',' || base::utf8::is_whitespace(cp);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Replaces "bearer" (any letter case), a run of spaces or tabs and the token after it by
// "<redacted>" when the token is longer than 4 bytes. "Bearer Bearer <token>" counts as one.
std::string redact_bearer(std::string_view text) {
  constexpr std::string_view kWord = "bearer";
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at + kWord.size() <= text.size()) {
    if (!base::ascii_iequals(text.substr(at, kWord.size()), kWord)) {
      ++at;
      continue;
    }
    std::size_t token = at + kWord.size();
    std::size_t end = token;
    bool long_token = false;  // a token of more than 4 bytes that is not the word again
    for (;;) {
      std::size_t start = end;
      while (start < text.size() && is_blank(text[start])) ++start;
      if (start == end) break;  // no blank after the word: not a bearer credential
      std::size_t stop = start;
      while (stop < text.size()) {
        std::size_t next = stop;
        if (ends_bearer_token(base::utf8::decode(text, next))) break;
        stop = next;
      }
      token = start;
      end = stop;
      // "Bearer Bearer <t>", or a token that itself ends in the word ("...xBearer <t>"): the
      // credential is the token after it, and the scan must not step over that word.
      auto piece = text.substr(token, end - token);
      if (piece.size() > 4 && !base::ascii_iequals(piece, kWord)) long_token = true;
      if (piece.size() < kWord.size() || !base::ascii_iequals(piece.substr(piece.size() - kWord.size()), kWord)) break;
    }
    if (long_token) {
      out.append(text.substr(copied, at - copied));
      out.append("<redacted>");
      copied = end;
      at = end;
    } else {
      at = std::max(end, at + 1);
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

bool matches_any(std::string_view lowered, std::span<const std::string_view> patterns) {
  for (auto p : patterns) {
    if (contains(lowered, p)) return true;
  }
  return false;
}

std::string_view category_label(LlmErrorCategory c) {
  switch (c) {
    case LlmErrorCategory::RateLimit:
      return "Rate limited";
    case LlmErrorCategory::Overloaded:
      return "Provider overloaded";
    case LlmErrorCategory::Timeout:
      return "Request timed out";
    case LlmErrorCategory::Billing:
      return "Billing issue";
    case LlmErrorCategory::Auth:
      return "Auth error";
    case LlmErrorCategory::ContextOverflow:
      return "Context too long";
    case LlmErrorCategory::Format:
      return "Request failed";
    case LlmErrorCategory::ModelNotFound:
      return "Model not found";
  }
  return "Request failed";
}

std::string_view category_fallback_text(LlmErrorCategory c) {
  switch (c) {
    case LlmErrorCategory::RateLimit:
      return "Rate limited \u2014 retrying shortly.";
    case LlmErrorCategory::Overloaded:
      return "Provider temporarily overloaded \u2014 retrying.";
    case LlmErrorCategory::Timeout:
      return "Request timed out. Check your network connection.";
    case LlmErrorCategory::Billing:
      return "Billing issue. Check your API plan and balance.";
    case LlmErrorCategory::Auth:
      return "Auth error. Check your API key configuration.";
    case LlmErrorCategory::ContextOverflow:
      return "Context too long for the model's context window.";
    case LlmErrorCategory::Format:
      return "Request failed. Check API key and model config.";
    case LlmErrorCategory::ModelNotFound:
      return "Model not found. Check the model name.";
  }
  return "Request failed. Check API key and model config.";
}

std::string cap_message(std::string_view text, std::size_t limit) {
  if (base::utf8::char_count(text) <= limit) return std::string(text);
  std::size_t keep = limit >= 3 ? limit - 3 : 0;
  std::string out(base::utf8::take_chars(text, keep));
  out += "...";
  return out;
}

bool is_html_error_page(std::string_view text) { return is_html_error_page_lowered(base::utf8::to_lower(text)); }

std::optional<std::uint64_t> extract_retry_delay(std::string_view text) {
  std::string lower = base::utf8::to_lower(text);
  for (std::string_view phrase : {"retry after "sv, "retry-after: "sv, "try again in "sv}) {
    auto at = lower.find(phrase);
    if (at == std::string::npos) continue;
    std::size_t i = at + phrase.size();
    std::size_t start = i;
    std::uint64_t value = 0;
    bool overflow = false;
    while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') {
      auto digit = static_cast<std::uint64_t>(lower[i] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
      ++i;
    }
    if (i == start || overflow || value == 0) continue;
    if (lower.compare(i, 2, "ms") == 0) return value;
    if (value > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
    return value * 1000;
  }
  return std::nullopt;
}

std::string redact_credentials(std::string_view text) {
  std::string out(text);
  // OpenAI-style secret keys, "key-" keys and bearer tokens first; then the key forms of
  // other providers that echo keys back in their error bodies.
  for (std::string_view prefix : {"sk-"sv, "key-"sv}) out = redact_prefix(out, prefix);
  out = redact_bearer(out);
  for (std::string_view prefix :
       {"gsk_"sv, "xai-"sv, "AIza"sv, "hf_"sv, "ghp_"sv, "gho_"sv, "github_pat_"sv, "nvapi-"sv, "pplx-"sv})
    out = redact_prefix(out, prefix);
  return out;
}

std::string sanitize_raw_excerpt(std::string_view raw) {
  if (raw.empty()) return {};
  if (is_html_error_page(raw)) return "provider returned an error page (possible outage)";
  std::string text(raw);
  auto parsed = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) {
    for (const char* ptr : {"/error/message", "/message", "/detail"}) {
      nlohmann::json::json_pointer p(ptr);
      if (parsed.contains(p) && parsed.at(p).is_string()) {
        text = parsed.at(p).get<std::string>();
        break;
      }
    }
  }
  text = redact_credentials(text);
  auto api = text.find("API error (");
  std::size_t close = api == std::string::npos ? std::string::npos : text.find("): ", api);
  if (close != std::string::npos) {
    text = text.substr(close + 3);
  } else if (text.starts_with("LLM driver error: ")) {
    text = text.substr(std::string_view("LLM driver error: ").size());
  }
  return cap_message(text, 200);
}

std::string sanitize_for_user(LlmErrorCategory category, std::string_view raw) {
  std::string excerpt = sanitize_raw_excerpt(raw);
  if (excerpt.empty()) return std::string(category_fallback_text(category));
  std::string text(category_label(category));
  text += ": ";
  text += excerpt;
  return cap_message(text, 300);
}

ClassifiedError classify_error(std::string_view message, std::optional<std::uint16_t> status) {
  using C = LlmErrorCategory;
  std::string lower = base::utf8::to_lower(message);
  auto delay = extract_retry_delay(message);

  auto decide = [&]() -> C {
    if (status) {
      switch (*status) {
        case 429:
          return C::RateLimit;
        case 401:
          return C::Auth;
        case 402:
          return C::Billing;
        case 404:
          return C::ModelNotFound;
        case 403:
          if (matches_any(lower, kRateLimit)) return C::RateLimit;
          if (matches_any(lower, kBilling)) return C::Billing;
          if (matches_any(lower, kContext)) return C::ContextOverflow;
          if (matches_any(lower, kModelNotFound)) return C::ModelNotFound;
          if (!matches_any(lower, kAccess)) return C::Auth;
          break;
        default:
          break;
      }
    }
    std::uint16_t s = status.value_or(0);
    if (matches_any(lower, kContext)) return C::ContextOverflow;
    if (matches_any(lower, kBilling)) return C::Billing;
    if (matches_any(lower, kAuth)) return C::Auth;
    if (matches_any(lower, kRateLimit)) return C::RateLimit;
    if (matches_any(lower, kModelNotFound)) return C::ModelNotFound;
    if (contains(lower, "model") && contains(lower, "not found")) return C::ModelNotFound;
    if (matches_any(lower, kEmptyResponse)) return C::Overloaded;
    if (matches_any(lower, kFormat) || s == 400) return C::Format;
    if (matches_any(lower, kOverloaded)) return C::Overloaded;
    if (s == 500 || s == 503) return C::Overloaded;
    if (matches_any(lower, kTimeout)) return C::Timeout;
    if (is_html_error_page_lowered(lower)) return C::Overloaded;
    if (s >= 500 && s <= 599) return C::Overloaded;
    if (s >= 400 && s <= 499) return C::Format;
    if (contains(lower, "connect") || contains(lower, "network")) return C::Timeout;
    if (contains(lower, "dns")) return C::Timeout;
    return C::Format;
  };

  ClassifiedError out;
  out.category = decide();
  out.sanitized_message = sanitize_for_user(out.category, message);
  out.raw_message = std::string(message);
  out.is_retryable = out.category == C::RateLimit || out.category == C::Overloaded || out.category == C::Timeout;
  out.is_billing = out.category == C::Billing;
  out.suggested_delay_ms = delay;
  return out;
}

}  // namespace kestovan::runtime::llm
