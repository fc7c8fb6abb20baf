// Classification of provider failures, whose text comes from outside and is shown to users:
// a bearer token in the text never reaches the shown message, nor does one planted at a
// position the input chooses, and valid UTF-8 in gives valid UTF-8 out. An input that starts
// with a three-digit status ("401 ...") is classified with that status.

#include <cctype>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "kestovan/runtime/llm/llm_errors.hpp"

namespace fuzz_classify_error {

using namespace kestovan;

namespace {

constexpr std::string_view kPlantedToken = "Zq8vT3xK9mW2pL7nA4cR";
constexpr std::size_t kMinTokenBytes = 8;

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool ends_token(char c) { return is_space(c) || c == '"' || c == '\'' || c == '`' || c == ','; }
// Where a header or a message puts a token: at the start, after white space, a quote or
// a separator.
bool opens_token(char c) {
  return is_space(c) || c == '"' || c == '\'' || c == ':' || c == '=' || c == ',' || c == '(';
}

// Tokens look like keys: letters and digits both. Plain words after "bearer" may also stand in
// the fixed texts of the shown message ("Provider overloaded"), so they are not checked.
bool looks_like_key(std::string_view t) {
  bool digit = false, letter = false;
  for (char c : t) {
    digit = digit || std::isdigit(static_cast<unsigned char>(c));
    letter = letter || std::isalpha(static_cast<unsigned char>(c));
  }
  return digit && letter;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

void check_hidden(std::string_view text, std::string_view secret, const std::string& shown) {
  // The same text elsewhere, outside a bearer position, may legitimately be shown.
  if (secret.size() < kMinTokenBytes || !looks_like_key(secret) || occurrences(text, secret) != 1) return;
  FUZZ_CHECK(shown.find(secret) == std::string::npos, std::string(secret) + "\n" + shown);
}

// Every token standing after the word "bearer" (any case) and a run of spaces or tabs, up to
// white space, a quote (a backtick too) or a comma; a repeated "Bearer" is skipped to the token after it.
void check_bearer_tokens(std::string_view text, const std::string& shown) {
  constexpr std::string_view kWord = "bearer";
  for (std::size_t at = 0; at + kWord.size() <= text.size(); ++at) {
    if (!ascii_ieq(text.substr(at, kWord.size()), kWord)) continue;
    if (at > 0 && !opens_token(text[at - 1])) continue;
    std::size_t p = at + kWord.size();
    if (p >= text.size() || (text[p] != ' ' && text[p] != '\t')) continue;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    std::size_t end = p;
    while (end < text.size() && !ends_token(text[end])) ++end;
    auto token = text.substr(p, end - p);
    check_hidden(text, token, shown);
    // Dots, slashes and the like join the parts of OAuth tokens and JWTs: no part may show.
    std::size_t part = 0;
    for (std::size_t i = 0; i <= token.size(); ++i) {
      if (i < token.size() && is_word_char(token[i])) continue;
      check_hidden(text, token.substr(part, i - part), shown);
      part = i + 1;
    }
  }
}

std::optional<std::uint16_t> leading_status(std::string_view text) {
  if (text.size() < 4 || text[3] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  return static_cast<std::uint16_t>((text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'));
}

void check(std::string_view text) {
  for (auto status : {leading_status(text), std::optional<std::uint16_t>()}) {
    auto c = runtime::llm::classify_error(text, status);
    if (base::utf8::is_valid(text)) FUZZ_CHECK(base::utf8::is_valid(c.sanitized_message), c.sanitized_message);
    check_bearer_tokens(text, c.sanitized_message);
  }
  auto redacted = runtime::llm::redact_credentials(text);
  check_bearer_tokens(text, redacted);
}

}  // namespace

extern "C" int FUZZ_ENTRY(classify_error)(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  check(text);
  if (text.find(kPlantedToken) != std::string_view::npos) return 0;
  std::size_t at = size == 0 ? 0 : static_cast<std::size_t>(data[0]) * size / 256;
  std::string planted(text.substr(0, at));
  planted += " Bearer ";
  planted += kPlantedToken;
  planted += ' ';
  planted += text.substr(at);
  check(planted);
  return 0;
}

}  // namespace fuzz_classify_error
