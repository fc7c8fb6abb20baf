#include "kestovan/runtime/llm/llm_errors.hpp"

#include <gtest/gtest.h>

namespace kestovan::runtime::llm {
namespace {

using C = LlmErrorCategory;

struct Case {
  const char* name;
  std::string body;
  std::optional<std::uint16_t> status;
  C category;
  std::string user_text;  // exact sanitised text
  std::optional<std::uint64_t> delay = std::nullopt;
};

// Real error bodies as providers send them, with the verdict the agent loop must act on and the
// text a user may see.
std::vector<Case> cases() {
  return {
      {"openai_bad_key_json",
       R"({"error":{"message":"Incorrect API key provided: sk-proj-AbC123xyz789. You can find your API key at https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       401, C::Auth,
       "Auth error: Incorrect API key provided: <redacted>. You can find your API key at "
       "https://platform.openai.com/account/api-keys."},
      {"openai_key_in_text_no_status", R"({"error":{"message":"Incorrect API key provided: sk-abcdef123456"}})",
       std::nullopt, C::Auth, "Auth error: Incorrect API key provided: <redacted>"},
      {"anthropic_overloaded", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", 529,
       C::Overloaded, "Provider overloaded: Overloaded"},
      {"anthropic_credit",
       R"({"type":"error","error":{"type":"invalid_request_error","message":"Your credit balance is too low to access the Anthropic API."}})",
       400, C::Billing, "Billing issue: Your credit balance is too low to access the Anthropic API."},
      {"anthropic_prompt_too_long",
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})",
       400, C::ContextOverflow, "Context too long: prompt is too long: 210000 tokens > 200000 maximum"},
      {"gemini_quota",
       R"({"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED"}})",
       429, C::RateLimit, "Rate limited: Resource has been exhausted (e.g. check quota)."},
      {"groq_rate_limit_text",
       "Rate limit reached for model `llama-3.3-70b-versatile` on tokens per minute (TPM). Please try again in 20ms.",
       std::nullopt, C::RateLimit,
       "Rate limited: Rate limit reached for model `llama-3.3-70b-versatile` on tokens per minute (TPM). Please "
       "try again in 20ms.",
       20},
      {"retry_after_seconds", "429 Too Many Requests: retry after 7 seconds", 429, C::RateLimit,
       "Rate limited: 429 Too Many Requests: retry after 7 seconds", 7000},
      {"retry_after_zero_is_no_delay", "slow down, retry after 0", 429, C::RateLimit,
       "Rate limited: slow down, retry after 0"},
      {"cloudflare_522",
       "<!DOCTYPE html><html><head><title>api.example.com | 522: Origin unreachable</title></head>"
       "<body><span class=\"cf-error-code\">522</span> Cloudflare</body></html>",
       std::nullopt, C::Overloaded, "Provider overloaded: provider returned an error page (possible outage)"},
      {"cloudflare_words_only", "error 522 from cloudflare edge", std::nullopt, C::Overloaded,
       "Provider overloaded: provider returned an error page (possible outage)"},
      {"html_502_bad_gateway", "<html><body><h1>502 Bad Gateway</h1></body></html>", 502, C::Overloaded,
       "Provider overloaded: provider returned an error page (possible outage)"},
      {"model_not_found_404", R"({"error":{"message":"The model `gpt-9` does not exist","code":"model_not_found"}})",
       404, C::ModelNotFound, "Model not found: The model `gpt-9` does not exist"},
      {"model_and_not_found_words", "requested model was not found on this server", std::nullopt, C::ModelNotFound,
       "Model not found: requested model was not found on this server"},
      {"forbidden_quota", "quota exceeded for this project", 403, C::RateLimit,
       "Rate limited: quota exceeded for this project"},
      {"forbidden_region_goes_to_text_rules", "access denied in your region", 403, C::Format,
       "Request failed: access denied in your region"},
      {"forbidden_plain", "forbidden", 403, C::Auth, "Auth error: forbidden"},
      {"payment_required_status", "{}", 402, C::Billing, "Billing issue: {}"},
      {"bearer_token_echoed", "upstream rejected header Authorization: Bearer abcdefghijklmnop1234 (invalid token)",
       std::nullopt, C::Auth, "Auth error: upstream rejected header Authorization: <redacted> (invalid token)"},
      {"lowercase_bearer_and_key_prefix", "unauthorized: bearer tok_live_998877 and key-abcdefgh", std::nullopt,
       C::Auth, "Auth error: unauthorized: <redacted> and <redacted>"},
      {"short_key_token_kept_long_one_redacted", "invalid token key-abc then key-abcdefgh", std::nullopt, C::Auth,
       "Auth error: invalid token key-abc then <redacted>"},
      {"groq_and_google_key_forms", "Invalid API Key: gsk_1234567890abcdef or AIzaSyA1234567890", std::nullopt, C::Auth,
       "Auth error: Invalid API Key: <redacted> or <redacted>"},
      {"wrapped_driver_error", "LLM driver error: API error (500): upstream exploded", 500, C::Overloaded,
       "Provider overloaded: upstream exploded"},
      {"wrapped_with_empty_message_uses_fallback", "API error (503): ", 503, C::Overloaded,
       "Provider temporarily overloaded \u2014 retrying."},
      {"driver_prefix_only", "LLM driver error: something odd", std::nullopt, C::Format,
       "Request failed: something odd"},
      {"detail_member", R"({"detail":"Input validation error: `inputs` must have less than 4096 tokens"})", 422,
       C::Format, "Request failed: Input validation error: `inputs` must have less than 4096 tokens"},
      {"empty_body_eof", "EOF while parsing a value at line 1 column 0", std::nullopt, C::Overloaded,
       "Provider overloaded: EOF while parsing a value at line 1 column 0"},
      {"connection_refused", "error sending request: Connection refused (os error 111)", std::nullopt, C::Timeout,
       "Request timed out: error sending request: Connection refused (os error 111)"},
      {"dns_only", "dns lookup failed", std::nullopt, C::Timeout, "Request timed out: dns lookup failed"},
      {"unrecognised", "something strange happened", std::nullopt, C::Format,
       "Request failed: something strange happened"},
      {"empty_input", "", std::nullopt, C::Format, "Request failed. Check API key and model config."},
      {"server_500_plain", "oops", 500, C::Overloaded, "Provider overloaded: oops"},
      {"client_418_plain", "teapot", 418, C::Format, "Request failed: teapot"},
  };
}

TEST(ClassifyError, ProviderErrorBodies) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto r = classify_error(c.body, c.status);
    EXPECT_EQ(r.category, c.category);
    EXPECT_EQ(r.sanitized_message, c.user_text);
    EXPECT_EQ(r.raw_message, c.body);
    EXPECT_EQ(r.is_retryable, c.category == C::RateLimit || c.category == C::Overloaded || c.category == C::Timeout);
    EXPECT_EQ(r.is_billing, c.category == C::Billing);
    EXPECT_EQ(r.suggested_delay_ms, c.delay);
    // Whatever the body, no credential survives into the user's text.
    for (const char* secret : {"sk-proj-AbC123", "sk-abcdef", "abcdefghijklmnop1234", "tok_live_998877", "key-abcdefgh",
                               "gsk_123", "AIzaSyA"})
      EXPECT_EQ(r.sanitized_message.find(secret), std::string::npos) << secret;
  }
}

TEST(ClassifyError, BearerTokensAreRedactedWhole) {
  struct BearerCase {
    const char* raw;
    const char* user_text;
  };
  const BearerCase bearer_cases[] = {
      // Google OAuth access token: a short first segment, then dots and base64 padding.
      {"401 Unauthorized: invalid credentials for Authorization: Bearer ya29.a0AfH6SMBx3kLmQp9Zr7Tb1Wc3Vd5Ne6Yh0UjXs",
       "Auth error: 401 Unauthorized: invalid credentials for Authorization: <redacted>"},
      {"401 Unauthorized: token Bearer "
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U rejected",
       "Auth error: 401 Unauthorized: token <redacted> rejected"},
      {"401 Unauthorized: header was Authorization: Bearer Bearer abcDEF123456ghiJKL789012mnoPQR",
       "Auth error: 401 Unauthorized: header was Authorization: <redacted>"},
      {"401 Unauthorized: header was Authorization: Bearer  abcDEF123456ghiJKL789012mnoPQR",
       "Auth error: 401 Unauthorized: header was Authorization: <redacted>"},
      {"401 Unauthorized: header was Authorization: BEARER abcDEF123456ghiJKL789012mnoPQR",
       "Auth error: 401 Unauthorized: header was Authorization: <redacted>"},
      {"rejected bEaReR\t \tab/cd+ef=gh~ij, try again", "Auth error: rejected <redacted>, try again"},
      {R"(sent {"Authorization":"Bearer abc.def.ghi"})", R"(Auth error: sent {"Authorization":"<redacted>"})"},
      {"rejected 'Bearer x.yz0' header", "Auth error: rejected '<redacted>' header"},
      // A token that ends in the word hides the token after it too, however short either is.
      {"a:BEARER abcDEF9xBEARER x.yzz1 end", "Auth error: a:<redacted> end"},
      // Tokens of at most 4 bytes and the bare word are left as they stand.
      {"Bearer abc is too short", "Auth error: Bearer abc is too short"},
      {"bearer", "Auth error: bearer"},
  };
  for (const auto& c : bearer_cases) {
    SCOPED_TRACE(c.raw);
    auto r = classify_error(c.raw, 401);
    EXPECT_EQ(r.category, C::Auth);
    EXPECT_EQ(r.sanitized_message, c.user_text);
    for (const char* secret : {"ya29", "SMBx3", "eyJ", "dozjg", "abcDEF", "ab/cd", "abc.def", "x.yz"})
      EXPECT_EQ(r.sanitized_message.find(secret), std::string::npos) << secret;
  }
}

TEST(ClassifyError, RetryDelays) {
  EXPECT_EQ(extract_retry_delay("Retry-After: 3"), 3000u);
  EXPECT_EQ(extract_retry_delay("please try again in 250ms"), 250u);
  EXPECT_EQ(extract_retry_delay("retry after 0, or try again in 2"), 2000u);
  EXPECT_EQ(extract_retry_delay("retry after soon"), std::nullopt);
  EXPECT_EQ(extract_retry_delay("retry after 99999999999999999999999"), std::nullopt);
  EXPECT_EQ(extract_retry_delay("retry after 18446744073709551"), 18446744073709551000u);
  EXPECT_EQ(extract_retry_delay("retry after 18446744073709552"), UINT64_MAX);
}

TEST(ClassifyError, CapsCountCharactersNotBytes) {
  EXPECT_EQ(cap_message("abc", 3), "abc");
  EXPECT_EQ(cap_message("abcd", 3 + 1), "abcd");
  std::string accents;
  for (int i = 0; i < 10; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(cap_message(accents, 10), accents);
  EXPECT_EQ(cap_message(accents, 6), "\xC3\xA9\xC3\xA9\xC3\xA9...");

  // A 250-character message becomes 197 characters and "..." inside the 300-character cap.
  std::string long_text(250, 'x');
  auto r = classify_error(long_text, std::nullopt);
  EXPECT_EQ(r.sanitized_message, "Request failed: " + std::string(197, 'x') + "...");
  EXPECT_EQ(sanitize_raw_excerpt(long_text).size(), 200u);
}

TEST(ClassifyError, HtmlPageDetection) {
  EXPECT_TRUE(is_html_error_page("<HTML><body>down</body></HTML>"));
  EXPECT_TRUE(is_html_error_page("cf-error-type: origin"));
  EXPECT_TRUE(is_html_error_page("Cloudflare 530"));
  EXPECT_FALSE(is_html_error_page("Cloudflare 520"));
  EXPECT_FALSE(is_html_error_page("plain text 522"));
}

}  // namespace
}  // namespace kestovan::runtime::llm
