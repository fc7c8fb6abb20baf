#include "kestovan/runtime/agent_loop/plix_authoring.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/action_detectors.hpp"
#include "kestovan/runtime/agent_loop/graph_memory_trace.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using std::string_view;

bool plix_text_has(string_view text, string_view part) { return text.find(part) != string_view::npos; }

std::string first_chars(string_view text, std::size_t n) { return std::string(base::utf8::take_chars(text, n)); }

bool successful_plix_result(const types::ContentBlock::ToolResult& r) {
  return !r.is_error && is_plix_tool(r.tool_name) && tool_result_json_ok_true(r.content);
}

// The call behind a result, when the index knows it.
const types::ToolCall* call_for(const types::ContentBlock::ToolResult& r, const PlixToolCallIndex& index) {
  if (index.empty()) return nullptr;
  auto it = index.find(r.tool_use_id);
  return it == index.end() ? nullptr : it->second;
}

// A failed call the server rejected as malformed rather than as failing PLIX source.
bool malformed_call_result(string_view content) {
  string_view text = base::utf8::trim(content);
  if (auto at = text.find("\n\n[LOOP GUARD]"); at != string_view::npos) text = base::utf8::trim(text.substr(0, at));
  auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  if (auto it = v.find("tool_call_error"); it != v.end() && it->is_boolean() && it->get<bool>()) return true;
  auto it = v.find("error");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "missing required argument: code";
}

template <class Fn>
void for_each_result(std::span<const types::ContentBlock> results, Fn&& fn) {
  for (const auto& b : results)
    if (const auto* r = b.get_if<types::ContentBlock::ToolResult>()) {
      if (!fn(*r)) return;
    }
}

}  // namespace

std::string_view plix_proof_category_label(PlixProofCategory category) {
  switch (category) {
    case PlixProofCategory::StrictValidRealFile:
      return "strict_valid_real_file";
    case PlixProofCategory::MockValidOnlyStrict:
      return "mock_valid_only_strict";
    case PlixProofCategory::NonStrictValidRealFile:
      return "non_strict_valid_real_file";
    case PlixProofCategory::MockValidOnly:
      return "mock_valid_only";
    case PlixProofCategory::RunCompletedRealFile:
      return "run_completed_real_file";
    case PlixProofCategory::RunCompletedMockOnly:
      return "run_completed_mock_only";
  }
  return "strict_valid_real_file";
}

bool is_plix_tool(string_view tool_name) {
  return tool_name == kPlixValidateTool || tool_name == kPlixCompileTool || tool_name == kPlixRunTool;
}

string_view plix_phase_word(string_view tool_name) {
  if (tool_name == kPlixValidateTool) return "validation";
  if (tool_name == kPlixCompileTool) return "compilation";
  if (tool_name == kPlixRunTool) return "execution";
  return "authoring";
}

PlixCallTarget extract_plix_target_from_tool_call(const types::ToolCall& call) {
  PlixCallTarget t;
  if (!call.input.is_object()) return t;
  if (auto it = call.input.find("path"); it != call.input.end() && it->is_string()) {
    std::string path(base::utf8::trim(it->get_ref<const std::string&>()));
    for (char& c : path)
      if (c == '\\') c = '/';
    t.path = std::move(path);
  }
  if (auto it = call.input.find("code"); it != call.input.end() && it->is_string())
    t.code_sha256 = sha256_hex(it->get_ref<const std::string&>());
  if (auto it = call.input.find("strict"); it != call.input.end() && it->is_boolean()) t.strict = it->get<bool>();
  return t;
}

bool user_explicitly_requested_non_strict(string_view user_message) {
  std::string lower = base::ascii_lower(user_message);
  for (string_view phrase :
       {"strict=false", "strict false", "non-strict", "non strict", "not strict", "without strict"})
    if (plix_text_has(lower, phrase)) return true;
  return false;
}

std::optional<PendingPlixAuthoringFailure> plix_authoring_failure_from_tool_results(
    std::span<const types::ContentBlock> results, const PlixToolCallIndex& index) {
  std::optional<PendingPlixAuthoringFailure> out;
  for_each_result(results, [&](const types::ContentBlock::ToolResult& r) {
    if (!r.is_error || !is_plix_tool(r.tool_name) || malformed_call_result(r.content)) return true;
    PlixCallTarget target;
    if (const auto* call = call_for(r, index)) target = extract_plix_target_from_tool_call(*call);
    out = PendingPlixAuthoringFailure{r.tool_name,
                                      r.tool_use_id,
                                      std::move(target.path),
                                      std::move(target.code_sha256),
                                      first_chars(r.content, 1200),
                                      target.strict,
                                      0};
    return false;
  });
  return out;
}

bool plix_authoring_success_in_tool_results(std::span<const types::ContentBlock> results,
                                            const std::optional<PendingPlixAuthoringFailure>& pending,
                                            const PlixToolCallIndex& index, bool non_strict) {
  bool resolved = false;
  for_each_result(results, [&](const types::ContentBlock::ToolResult& r) {
    if (!successful_plix_result(r)) return true;
    if (!pending) {
      resolved = true;
      return false;
    }
    if (r.tool_name != pending->tool) return true;
    if (!pending->path && !pending->code_sha256 && !pending->strict) {
      resolved = true;
      return false;
    }
    const auto* call = call_for(r, index);
    if (!call) return true;
    auto target = extract_plix_target_from_tool_call(*call);
    if (pending->path && target.path != pending->path) return true;
    if (pending->code_sha256 && target.code_sha256 != pending->code_sha256) return true;
    if (!pending->strict || non_strict || target.strict == pending->strict) {
      resolved = true;
      return false;
    }
    return true;
  });
  return resolved;
}

void update_last_strict_validate_gate(LastStrictValidateGate& gate, std::span<const types::ContentBlock> results,
                                      const PlixToolCallIndex& index) {
  for_each_result(results, [&](const types::ContentBlock::ToolResult& r) {
    if (r.tool_name != kPlixValidateTool || !successful_plix_result(r)) return true;
    const auto* call = call_for(r, index);
    if (!call) return true;
    auto target = extract_plix_target_from_tool_call(*call);
    if (target.strict != std::optional<bool>(true)) return true;
    if (target.path) gate.path = std::move(target.path);
    if (target.code_sha256) gate.code_sha256 = std::move(target.code_sha256);
    return true;
  });
}

std::optional<PlixProof> plix_proof_from_tool_results(std::span<const types::ContentBlock> results,
                                                      const PlixToolCallIndex& index) {
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    const auto* r = it->get_if<types::ContentBlock::ToolResult>();
    if (!r || !successful_plix_result(*r)) continue;
    const auto* call = call_for(*r, index);
    if (!call) continue;
    auto target = extract_plix_target_from_tool_call(*call);
    const bool real_file = target.path.has_value();
    PlixProofCategory category;
    if (r->tool_name == kPlixRunTool) {
      category = real_file ? PlixProofCategory::RunCompletedRealFile : PlixProofCategory::RunCompletedMockOnly;
    } else if (target.strict != std::optional<bool>(false)) {
      category = real_file ? PlixProofCategory::StrictValidRealFile : PlixProofCategory::MockValidOnlyStrict;
    } else {
      category = real_file ? PlixProofCategory::NonStrictValidRealFile : PlixProofCategory::MockValidOnly;
    }
    return PlixProof{r->tool_name,  r->tool_use_id, std::move(target.path), std::move(target.code_sha256),
                     target.strict, category};
  }
  return std::nullopt;
}

std::optional<std::string> plix_run_requires_strict_validate_first(const types::ToolCall& call,
                                                                   const LastStrictValidateGate* gate,
                                                                   bool non_strict) {
  if (call.name != kPlixRunTool || non_strict) return std::nullopt;
  auto target = extract_plix_target_from_tool_call(call);
  if (!target.path && !target.code_sha256) return std::nullopt;
  if (!gate || gate->empty())
    return std::string(
        "Blocked: `mcp_plix_plix_run` requires a successful strict validate first. Call `mcp_plix_plix_validate` "
        "with `{path: <file>}` or `{code: <full source>, strict: true}` and only then re-run with the same `path` or "
        "`code`.");
  if (target.path && gate->path && *target.path == *gate->path) return std::nullopt;
  if (target.code_sha256 && gate->code_sha256 && *target.code_sha256 == *gate->code_sha256) return std::nullopt;
  return std::string(
      "Blocked: `mcp_plix_plix_run` requires a successful strict validate of the same `path` or `code` first. Call "
      "`mcp_plix_plix_validate` on the file (or inline source with `strict: true`), then re-run with the matching "
      "`path` or unchanged `code`.");
}

bool looks_like_plix_adapter_registration_failure(string_view text) {
  std::string lower = base::ascii_lower(text);
  if (plix_text_has(lower, "adapter_registration_error") || plix_text_has(lower, "missing_mcp_configurable") ||
      plix_text_has(lower, "\"error_kind\": \"adapter_registration\"") ||
      plix_text_has(lower, "\"error_kind\":\"adapter_registration\""))
    return true;
  return plix_text_has(lower, "adapter not registered") &&
         (plix_text_has(lower, "suggested_adapters") || plix_text_has(lower, "runtime_readiness"));
}

std::string plix_authoring_repair_required_prompt(const PendingPlixAuthoringFailure& f) {
  const string_view phase = plix_phase_word(f.tool);
  std::vector<std::string> parts;
  if (f.tool_use_id) parts.push_back("tool_use_id=" + first_chars(*f.tool_use_id, 12));
  if (f.path) parts.push_back("path=" + *f.path);
  if (f.code_sha256) parts.push_back("code_sha256=" + first_chars(*f.code_sha256, 12));
  if (f.strict) parts.push_back(*f.strict ? "strict=true" : "strict=false");
  std::string target = parts.empty() ? std::string() : fmt::format(" (target: {})", fmt::join(parts, ", "));
  std::string supplement;
  if (f.tool == kPlixRunTool && looks_like_plix_adapter_registration_failure(f.error_excerpt))
    supplement =
        "\n\nSupplement: If the JSON mentions `suggested_adapters` / `adapter_registration_error`, this is a **host "
        "configuration** gap, not an PLIX syntax bug. Retry `mcp_plix_plix_run` with the same `code` and pass the "
        "suggested `adapters` object (fill in absolute `fs.root`, `http.allow_hosts`, etc.). Do not strip "
        "`fs`/`http`/`cache`/`sqlite` usage from the program just to obtain `ok:true` unless the user explicitly "
        "narrows the task.";
  return fmt::format(
      "[System: `{}` reported an PLIX {} failure{}. You may not claim the workflow is fixed, ready, executed, "
      "scheduled, or successful yet. Do not downgrade to strict=false or call the strict failure \"non-blocking\". "
      "You must use file_read/file_write/apply_patch as needed to fix the diagnostic, then call `{}` again with the "
      "updated source/arguments. Continue this repair \u2192 retry loop until `{}` returns `ok: true`.\n\nLast PLIX "
      "{} failure:\n{}{}]",
      f.tool, phase, target, f.tool, f.tool, phase, f.error_excerpt, supplement);
}

std::string plix_authoring_unresolved_summary(const PendingPlixAuthoringFailure& f,
                                              const std::optional<PlixProof>& proof) {
  const string_view phase = plix_phase_word(f.tool);
  std::string identity;
  if (!f.path && !f.code_sha256)
    identity =
        "\n\nNote: the failing tool call did not include a resolvable `path` or `code` identity \u2014 a later "
        "`ok:true` on a different snippet does **not** clear this obligation until you re-run the same tool with the "
        "real file source in `code`.\n";
  std::string mock_only;
  if (proof && f.path && proof->category == PlixProofCategory::MockValidOnlyStrict &&
      (f.tool == kPlixCompileTool || f.tool == kPlixValidateTool))
    mock_only =
        "\n\nThe last successful strict check was **mock-only** (no `path` on that validate/compile call) while this "
        "failure targets a **real file** \u2014 treat that as **not** satisfying repair for the on-disk workflow.\n";
  std::string provenance;
  if (proof) {
    std::vector<std::string> lines;
    lines.push_back("tool=" + proof->tool);
    lines.push_back("tool_use_id=" + first_chars(proof->tool_use_id, 12));
    lines.push_back("path=" + proof->path.value_or("<none>"));
    if (proof->code_sha256) lines.push_back("code_sha256=" + first_chars(*proof->code_sha256, 12));
    if (proof->strict) lines.push_back(*proof->strict ? "strict=true" : "strict=false");
    lines.push_back(fmt::format("category={}", plix_proof_category_label(proof->category)));
    provenance = fmt::format("\n\nLast proven PLIX status (provenance):\n{}", fmt::join(lines, ", "));
  }
  return fmt::format(
      "I could not complete the task because `{}` still reports an PLIX {} failure. I will not claim it ran "
      "successfully until that tool returns `ok: true`.\n\nLast PLIX {} failure:\n{}{}{}{}",
      f.tool, phase, phase, f.error_excerpt, identity, mock_only, provenance);
}

}  // namespace kestovan::runtime::agent_loop
