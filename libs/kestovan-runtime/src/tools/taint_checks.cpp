#include <array>
#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/subprocess_sandbox.hpp"
#include "kestovan/runtime/tools/tool_policy.hpp"
#include "kestovan/types/taint.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::tools {

namespace {

constexpr std::size_t kTaintLogCut = 80;
constexpr std::string_view kToolCallSource = "llm_tool_call";

constexpr std::array<std::string_view, 4> kRemoteCodeMarks = {"curl ", "wget ", "base64 -d", "eval "};
// "authorization:" stands lowered, as the URL is lowered before the test.
constexpr std::array<std::string_view, 6> kCredentialMarks = {
    "api_key=", "apikey=", "token=", "secret=", "password=", "authorization:"};

std::string violation_text(std::string_view value, types::TaintLabel label, const types::TaintSink& sink) {
  auto tainted = types::TaintedValue::make(value, {label}, kToolCallSource);
  auto verdict = tainted.check_sink(sink);
  return verdict ? std::string() : verdict.error().to_string();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Repeats until nothing changes, so a doubly encoded "%253D" cannot hide a mark either.
std::string percent_decoded(std::string_view url) {
  std::string current(url);
  for (int round = 0; round < 4; ++round) {
    std::string next;
    next.reserve(current.size());
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (current[i] == '%' && i + 2 < current.size()) {
        int hi = hex_digit(current[i + 1]);
        int lo = hex_digit(current[i + 2]);
        if (hi >= 0 && lo >= 0) {
          next.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          continue;
        }
      }
      next.push_back(current[i]);
    }
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

bool has_credential_mark(std::string_view url) {
  const std::string lowered = base::utf8::to_lower(url);
  for (auto mark : kCredentialMarks)
    if (lowered.find(mark) != std::string::npos) return true;
  return false;
}

// A refused URL carries credentials, so its log shows only the scheme and host.
std::string url_origin_for_log(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string shown = std::string(url.substr(0, start > 0 ? start : 0)) + std::string(authority);
  return std::string(base::utf8::truncate(shown, kTaintLogCut)) + "/[redacted]";
}

}  // namespace

std::optional<std::string> check_taint_shell_exec(std::string_view command) {
  if (auto meta = contains_shell_metacharacters(command)) return "Shell metacharacter injection blocked: " + *meta;
  for (auto mark : kRemoteCodeMarks) {
    if (command.find(mark) == std::string_view::npos) continue;
    auto violation = violation_text(command, types::TaintLabel::ExternalNetwork, types::TaintSink::shell_exec());
    log()->warn("Shell taint check failed command={} violation={}", base::utf8::truncate(command, kTaintLogCut),
                violation);
    return violation;
  }
  return std::nullopt;
}

std::optional<std::string> check_taint_net_fetch(std::string_view url) {
  if (!has_credential_mark(url) && !has_credential_mark(percent_decoded(url))) return std::nullopt;
  auto violation = violation_text(url, types::TaintLabel::Secret, types::TaintSink::net_fetch());
  log()->warn("Net fetch taint check failed url={} violation={}", url_origin_for_log(url), violation);
  return violation;
}

std::optional<std::string> direct_mcp_tool_from_shell_command(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  auto command = input.find("command");
  if (command == input.end() || !command->is_string()) return std::nullopt;
  std::string_view text = base::utf8::trim(command->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  text = base::utf8::trim(text);
  auto words = base::utf8::split_whitespace(text);
  if (words.size() != 1) return std::nullopt;
  std::string_view word = words.front();
  if (word.size() < 4 || !word.starts_with("mcp_")) return std::nullopt;
  return std::string(word);
}

}  // namespace kestovan::runtime::tools
