// Repair messages for PLIX MCP replies that do not report success.

#include "kestovan/runtime/mcp/mcp_plix_session.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::mcp::mcp_plix_session {

namespace {

constexpr std::string_view kCapabilitiesTool = "mcp_plix_plix_capabilities";
constexpr std::string_view kRunTool = "mcp_plix_plix_run";
constexpr std::size_t kPreviewChars = 800;
constexpr std::size_t kDiagnosticBytes = 600;
constexpr std::size_t kMessageBytes = 4000;

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kHeadlines = {{
    {"mcp_plix_plix_run", "plix_run failed before execution (compile/policy/runtime error)"},
    {"mcp_plix_plix_compile", "plix_compile failed to compile the PLIX source"},
    {"mcp_plix_plix_validate", "plix_validate reports the PLIX source is INVALID"},
    {"mcp_plix_plix_ir_diff", "plix_ir_diff failed (one or both files have errors)"},
    {"mcp_plix_plix_security_report", "plix_security_report failed (invalid PLIX source)"},
    {"mcp_plix_plix_ptc_signature_check", "plix_ptc_signature_check failed (invalid source)"},
}};

constexpr std::string_view kGeneralNextStep =
    "\nNext step: edit the PLIX source to address the errors above, then re-run plix_validate. Only after "
    "plix_validate returns ok: true may you proceed to plix_compile / plix_run.";
constexpr std::string_view kAdapterNextStep =
    "\nNext step: retry `mcp_plix_plix_run` with the same `code` and pass the `suggested_adapters` payload (fill "
    "absolute paths / allowlists). Do not strip `http`/`fs`/`cache`/`sqlite` lines from the program to get `ok: "
    "true` unless the user explicitly narrows the task.\n";
constexpr std::string_view kBatchingNextStep =
    "\nNext step: batch the workflow (≤15 records per run), pass `limits: {max_adapter_calls: N}` on "
    "`mcp_plix_plix_run`, add `plix_mcp_limits.json` under the workspace fs root, or run `plix run <file.plix>` / "
    "`script_run` via CLI for large jobs (no MCP adapter-call ceiling).\n";

// No whitespace, object members sorted (nlohmann's objects are).
std::string plix_compact(const nlohmann::json& v) { return base::compact_json(v); }

std::optional<std::string> string_member(const nlohmann::json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const nlohmann::json* member(const nlohmann::json& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::string headline_of(std::string_view tool) {
  for (const auto& [name, text] : kHeadlines)
    if (name == tool) return std::string(text);
  return "PLIX MCP tool reported ok: false";
}

}  // namespace

void push_string_array(std::string& message, std::string_view name, const nlohmann::json* value,
                       std::size_t max_count) {
  if (value == nullptr || !value->is_array() || value->empty()) return;
  message += fmt::format("{}:\n", name);
  std::size_t n = 0;
  for (const nlohmann::json& item : *value) {
    if (n == max_count) break;
    ++n;
    message += fmt::format("  {}. {}\n", n, item.is_string() ? item.get<std::string>() : plix_compact(item));
  }
  if (value->size() > max_count) message += fmt::format("  … (+{} more)\n", value->size() - max_count);
}

std::optional<std::string> run_adapter_registration_supplement(const nlohmann::json& reply) {
  if (string_member(reply, "error_kind") == "adapter_registration")
    return "\nSupplement: `error_kind` is `adapter_registration` — this is a **host** MCP `adapters` configuration "
           "gap, not a syntax edit loop. Merge `suggested_adapters` into the next run.\n";
  if (auto error = string_member(reply, "error");
      error && base::ascii_lower(*error).find("adapter not registered") != std::string::npos)
    return "\nSupplement: an adapter in the IR is not registered for this `plix_run` call — add it via `adapters` "
           "(see `suggested_adapters` / `adapter_registration_error` when present).\n";
  return std::nullopt;
}

std::optional<std::string> run_max_adapter_calls_supplement(const nlohmann::json& reply) {
  bool hit = false;
  if (auto error = string_member(reply, "error"))
    hit = base::ascii_lower(*error).find("max_adapter_calls") != std::string::npos;
  if (const nlohmann::json* s = member(reply, "error_structured"); !hit && s != nullptr && s->is_object())
    hit = string_member(*s, "code") == "RUNTIME_MAX_ADAPTER_CALLS";
  if (!hit) return std::nullopt;
  return "\nSupplement: `max_adapter_calls` — the graph exceeded the per-run adapter budget. Each `R http.*` / `R "
         "cache.*` / `R fs.*` line counts. For large batches use `enrich_one.py` / `script_run` / CLI `plix run`, "
         "split input JSON into chunks of ~10–15 records, or raise limits via workspace `plix_mcp_limits.json` + "
         "`limits` on the run.\n";
}

std::optional<std::string> plix_mcp_soft_failure_message(std::string_view tool, std::string_view reply) {
  if (!tool.starts_with("mcp_plix_")) return std::nullopt;
  const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) {
    if (tool == kCapabilitiesTool) return std::nullopt;
    return fmt::format(
        "PLIX MCP tool `{}` returned a non-JSON body, so the runtime cannot prove the operation succeeded. Treat "
        "this as a tool failure; do not claim success.\nbody_preview: {}\n\nNext step: retry the PLIX MCP call or "
        "fix the source/tool arguments, then continue only after the tool returns a valid `ok: true` JSON envelope.",
        tool, base::utf8::take_chars(reply, kPreviewChars));
  }
  const nlohmann::json* ok = parsed.is_object() ? member(parsed, "ok") : nullptr;
  if (ok == nullptr || !ok->is_boolean()) {
    if (tool == kCapabilitiesTool) return std::nullopt;
    const std::string written = plix_compact(parsed);
    return fmt::format(
        "PLIX MCP tool `{}` returned JSON without a boolean `ok` field, so the runtime cannot prove the operation "
        "succeeded. Treat this as a tool failure; do not claim success.\nbody_preview: {}\n\nNext step: retry the "
        "PLIX MCP call or fix the source/tool arguments, then continue only after the tool returns `ok: true`.",
        tool, base::utf8::take_chars(written, kPreviewChars));
  }
  if (ok->get<bool>()) return std::nullopt;

  std::string m = headline_of(tool) +
                  ". You MUST fix the PLIX source and call plix_validate again until ok: true before claiming the "
                  "workflow ran or any other follow-up. Do NOT report success on top of these errors.\n";
  if (auto error = string_member(parsed, "error")) m += "error: " + *error + "\n";
  if (auto details = string_member(parsed, "details")) m += "details: " + *details + "\n";
  for (std::string_view list : {"errors", "policy_errors", "file1_errors", "file2_errors"})
    push_string_array(m, list, member(parsed, list), 20);
  if (const nlohmann::json* diag = member(parsed, "primary_diagnostic")) {
    const std::string text = plix_compact(*diag);
    if (text.size() <= kDiagnosticBytes)
      m += fmt::format("primary_diagnostic: {}\n", text);
    else
      m += fmt::format("primary_diagnostic: {}…\n", base::utf8::take_chars(text, kDiagnosticBytes));
  }
  push_string_array(m, "agent_repair_steps", member(parsed, "agent_repair_steps"), 10);
  if (tool == kRunTool) {
    if (auto s = run_adapter_registration_supplement(parsed)) m += *s;
    if (auto s = run_max_adapter_calls_supplement(parsed)) m += *s;
    const auto error = string_member(parsed, "error");
    if (string_member(parsed, "error_kind") == "adapter_registration")
      m += kAdapterNextStep;
    else if (error && error->find("max_adapter_calls") != std::string::npos)
      m += kBatchingNextStep;
    else
      m += kGeneralNextStep;
  } else {
    m += kGeneralNextStep;
  }
  if (m.size() > kMessageBytes) m = std::string(base::utf8::take_chars(m, kMessageBytes)) + "…";
  return m;
}

}  // namespace kestovan::runtime::mcp::mcp_plix_session
