#include "kestovan/runtime/tools/build_diagnostics.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/kernel_handle.hpp"

namespace kestovan::runtime::tools {

namespace {

using types::ContentBlock;

constexpr std::size_t kLocationWindowLines = 11;
constexpr std::string_view kCargoHeader = "[Structured build diagnostics \xE2\x80\x94 cargo/rustc]\n";
constexpr std::string_view kTypeScriptHeader = "[Structured build diagnostics \xE2\x80\x94 TypeScript/tsc]\n";
constexpr std::string_view kEditorKeyPrefix = "kestovan:editor_bridge:";

// Lines ending at "\n" or "\r\n"; a last line without a break counts.
std::vector<std::string_view> diagnostic_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string_view diag_trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!base::utf8::is_whitespace(base::utf8::decode(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

bool diag_all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits only (an optional leading "+" where allowed), within 32 bits.
std::optional<std::uint32_t> diag_read_u32(std::string_view s, bool allow_plus) {
  if (allow_plus && s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !diag_all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

struct CargoLocation {
  std::string file;
  std::optional<std::uint32_t> line;
};

// "file:line:column" or "file:line" after "--> ".
std::optional<CargoLocation> cargo_location(std::string_view rest) {
  const std::size_t last = rest.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  const std::size_t middle = last == 0 ? std::string_view::npos : rest.rfind(':', last - 1);
  if (middle != std::string_view::npos) {
    std::string_view column = rest.substr(last + 1);
    std::string_view line = rest.substr(middle + 1, last - middle - 1);
    if (diag_all_digits(line) && diag_all_digits(column))
      return CargoLocation{std::string(base::utf8::trim(rest.substr(0, middle))), diag_read_u32(line, false)};
  }
  std::string_view tail = rest.substr(last + 1);
  if (!diag_all_digits(tail)) return std::nullopt;
  return CargoLocation{std::string(base::utf8::trim(rest.substr(0, last))), diag_read_u32(tail, false)};
}

bool looks_like_cargo_output(std::string_view content) {
  const std::string lowered = base::ascii_lower(content);
  if (lowered.find("cargo") != std::string::npos || lowered.find("rustc") != std::string::npos) return true;
  if (content.find("error[E") != std::string_view::npos) return true;
  for (auto line : diagnostic_lines(content))
    if (diag_trim_start(line).starts_with("error:")) return true;
  return false;
}

bool looks_like_typescript_output(std::string_view content) {
  if (content.find("error TS") == std::string_view::npos) return false;
  if (content.find(".ts") != std::string_view::npos) return true;  // ".tsx" contains it
  return base::ascii_lower(content).find("tsc") != std::string::npos;
}

template <class Counts, class Parse>
void append_supplement(std::vector<ContentBlock>& blocks, const std::optional<context::ContextBudget>& budget,
                       Counts&& counts, Parse&& parse, std::string_view header) {
  std::string text;
  for (const auto& block : blocks) {
    const auto* result = block.get_if<ContentBlock::ToolResult>();
    if (result == nullptr || result->tool_name != "shell_exec" || !counts(result->content)) continue;
    text += result->content;
    text += '\n';
  }
  if (text.empty()) return;
  auto diagnostics = parse(text);
  if (diagnostics.empty()) return;
  blocks.push_back(ContentBlock::Text{
      truncate_diagnostic_supplement(format_diagnostics_block(header, diagnostics), budget), std::nullopt});
}

std::string editor_payload_string(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::int64_t> editor_received_at_ms(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("received_at_ms");
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

// Whole seconds since the payload arrived (negative for a stamp in the future), saturated.
std::int64_t payload_age_seconds(std::int64_t received) {
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now_unix_ms(), received, &elapsed))
    return received < 0 ? std::numeric_limits<std::int64_t>::max() / 1000
                        : std::numeric_limits<std::int64_t>::min() / 1000;
  return elapsed / 1000;
}

// KESTOVAN_EDITOR_BRIDGE_MAX_AGE_SEC when it reads as a number above zero.
std::optional<std::uint64_t> editor_max_age() {
  const char* v = std::getenv("KESTOVAN_EDITOR_BRIDGE_MAX_AGE_SEC");
  if (v == nullptr) return std::nullopt;
  std::string_view s = v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !diag_all_digits(s)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

std::optional<std::string> editor_bridge_text(const nlohmann::json& payload) {
  if (payload.is_string()) {
    const auto& s = payload.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return fmt::format("[Editor bridge]\n{}\n", s);
  }
  if (!payload.is_object()) return std::nullopt;
  const std::string uri = payload.contains("active_uri") ? editor_payload_string(payload, "active_uri")
                                                         : editor_payload_string(payload, "uri");
  const std::string selection = editor_payload_string(payload, "selection");
  const std::string root = editor_payload_string(payload, "workspace_root");
  if (uri.empty() && selection.empty()) return std::nullopt;
  std::string text = "[Editor bridge \xE2\x80\x94 one-shot context from external IDE]\n";
  if (auto received = editor_received_at_ms(payload))
    text += fmt::format("Payload age: {}s (received_at_ms={})\n", payload_age_seconds(*received), *received);
  if (!root.empty()) text += fmt::format("Workspace root: {}\n", root);
  if (!uri.empty()) text += fmt::format("Active URI: {}\n", uri);
  if (!selection.empty())
    text += fmt::format("Selection:\n{}\n", base::utf8::take_chars(selection, kEditorSelectionMaxChars));
  return text;
}

}  // namespace

bool truthy_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::utf8::is_valid(v)) return false;
  const std::string s = base::ascii_lower(base::utf8::trim(v));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

std::int64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::vector<BuildDiagnostic> parse_cargo_rustc_output(std::string_view text) {
  const auto lines = diagnostic_lines(text);
  std::vector<BuildDiagnostic> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = diag_trim_start(lines[i]);
    if (!t.starts_with("error") || t.find(':') == std::string_view::npos) continue;
    BuildDiagnostic d;
    const std::size_t sep = t.find(": ");
    d.message = std::string(sep == std::string_view::npos ? t : base::utf8::trim(t.substr(sep + 2)));
    for (std::size_t j = i + 1; j < lines.size() && j <= i + kLocationWindowLines; ++j) {
      std::string_view candidate = base::utf8::trim(lines[j]);
      if (!candidate.starts_with("--> ")) continue;
      if (auto loc = cargo_location(candidate.substr(4))) {
        d.file = std::move(loc->file);
        d.line = loc->line;
        break;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<BuildDiagnostic> parse_typescript_compiler_output(std::string_view text) {
  constexpr std::string_view kMarker = ": error TS";
  std::vector<BuildDiagnostic> out;
  for (auto raw : diagnostic_lines(text)) {
    std::string_view line = base::utf8::trim(raw);
    const std::size_t p = line.find(kMarker);
    if (p == std::string_view::npos) continue;
    std::string_view message = base::utf8::trim(line.substr(p + kMarker.size()));
    while (message.starts_with(':')) message.remove_prefix(1);
    message = base::utf8::trim(message);
    std::string_view head = line.substr(0, p);
    const std::size_t open = head.rfind('(');
    const std::size_t close = head.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    std::string_view file = base::utf8::trim(head.substr(0, open));
    if (file.find(".ts") == std::string_view::npos) continue;
    std::string_view inside = head.substr(open + 1, close - open - 1);
    const std::size_t comma = inside.find(',');
    if (comma == std::string_view::npos) continue;
    auto number = diag_read_u32(inside.substr(0, comma), true);
    if (!number) continue;
    out.push_back(BuildDiagnostic{std::string(message), std::string(file), number});
  }
  return out;
}

std::string format_diagnostics_block(std::string_view header, const std::vector<BuildDiagnostic>& diagnostics) {
  std::string out(header);
  for (std::size_t i = 0; i < diagnostics.size() && i < kMaxListedDiagnostics; ++i) {
    const auto& d = diagnostics[i];
    std::string prefix;
    if (d.file && d.line)
      prefix = fmt::format("{}:{}: ", *d.file, *d.line);
    else if (d.file)
      prefix = fmt::format("{}: ", *d.file);
    out += fmt::format("- {}{}\n", prefix, d.message);
  }
  if (diagnostics.size() > kMaxListedDiagnostics)
    out += fmt::format("\xE2\x80\xA6 and {} more\n", diagnostics.size() - kMaxListedDiagnostics);
  return out;
}

std::string truncate_diagnostic_supplement(std::string_view text, const std::optional<context::ContextBudget>& budget) {
  if (!budget) return std::string(text);
  const std::size_t per_result_cap = budget->single_result_budget();     // 30 % of the window
  const std::size_t single_result_max = budget->guard_per_result_cap();  // 50 % of the window
  const std::size_t cap = std::min(single_result_max, std::max<std::size_t>(per_result_cap / 8, 2048));
  if (text.size() <= cap) return std::string(text);
  std::string_view kept = base::utf8::truncate(text, cap >= 120 ? cap - 120 : 0);
  return fmt::format("{}\n\n[Structured diagnostics truncated \xE2\x80\x94 {} byte cap]", kept, cap);
}

void maybe_append_diagnostic_supplements(std::vector<ContentBlock>& blocks,
                                         const std::optional<context::ContextBudget>& budget) {
  if (truthy_env("KESTOVAN_ATTACH_CARGO_DIAGNOSTICS"))
    append_supplement(blocks, budget, looks_like_cargo_output, parse_cargo_rustc_output, kCargoHeader);
  if (truthy_env("KESTOVAN_ATTACH_TYPESCRIPT_DIAGNOSTICS"))
    append_supplement(blocks, budget, looks_like_typescript_output, parse_typescript_compiler_output,
                      kTypeScriptHeader);
}

void inject_editor_bridge_from_kernel(std::vector<types::Message>& messages, KernelHandle* kernel,
                                      const types::AgentId& agent_id) {
  if (!truthy_env("KESTOVAN_EDITOR_BRIDGE_INJECT") || kernel == nullptr) return;
  const std::string key = std::string(kEditorKeyPrefix) + agent_id.to_string();
  auto recalled = kernel->memory_recall(key);
  if (!recalled || !*recalled) return;
  const nlohmann::json& payload = **recalled;
  if (auto limit = editor_max_age()) {
    auto received = editor_received_at_ms(payload);
    if (received && payload_age_seconds(*received) > 0 &&
        static_cast<std::uint64_t>(payload_age_seconds(*received)) > *limit) {
      (void)kernel->memory_store(key, nlohmann::json::object());
      return;
    }
  }
  // Consumed from here on, whether or not anything is shown.
  (void)kernel->memory_store(key, nlohmann::json::object());
  auto text = editor_bridge_text(payload);
  if (!text) return;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != types::Role::User) continue;
    if (auto* list = std::get_if<types::MessageContent::Blocks>(&it->content.value)) {
      list->insert(list->begin(), ContentBlock::Text{std::move(*text), std::nullopt});
    } else if (auto* plain = std::get_if<std::string>(&it->content.value)) {
      *plain = fmt::format("{}\n{}", *text, *plain);
    }
    return;
  }
}

}  // namespace kestovan::runtime::tools
