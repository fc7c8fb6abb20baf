// Prompt sections rendered from PLIX MCP results: the wizard hint, the capabilities digest,
// the contract alignment note and the recommended-next-tools echo. Lengths are UTF-8 bytes.

#include <fmt/format.h>

#include <vector>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/mcp/mcp_plix_session.hpp"

namespace kestovan::runtime::mcp::mcp_plix_session {

namespace {

const nlohmann::json* plix_member(const nlohmann::json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> plix_string(const nlohmann::json& o, std::string_view key) {
  const nlohmann::json* v = plix_member(o, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

constexpr std::size_t kWizardCap = 1500;
constexpr std::size_t kDigestCap = 1800;
constexpr std::size_t kContractCap = 1200;
constexpr std::size_t kEchoCap = 900;

}  // namespace

std::optional<std::string> format_wizard_hint(const nlohmann::json& result) {
  auto stage = plix_string(result, "wizard_stage");
  const nlohmann::json* state = plix_member(result, "wizard_state");
  if (!stage || state == nullptr) return std::nullopt;
  std::string text = "**PLIX wizard state** (from last `mcp_plix_plix_get_started`)\n";
  text += fmt::format("Stage: `{}`\n", *stage);
  if (const nlohmann::json* can = plix_member(*state, "can_author_now"); can != nullptr && can->is_boolean())
    text += fmt::format("Can author now: {}\n", can->get<bool>() ? "yes" : "no — complete blocking checkpoints first");
  if (const nlohmann::json* blocking = plix_member(*state, "blocking_checkpoints");
      blocking != nullptr && blocking->is_array() && !blocking->empty()) {
    text += "Blocking checkpoints:\n";
    for (std::size_t i = 0; i < blocking->size() && i < 5; ++i) {
      const nlohmann::json& item = (*blocking)[i];
      if (!item.is_string()) continue;
      const std::string line = fmt::format("- `{}`\n", item.get<std::string>());
      if (text.size() + line.size() > kWizardCap) return text + "…\n";
      text += line;
    }
    if (blocking->size() > 5) text += fmt::format("… (+{} more)\n", blocking->size() - 5);
  }
  if (const nlohmann::json* next = plix_member(result, "next_wizard_action"); next != nullptr && next->is_object())
    if (auto tool = plix_string(*next, "tool"))
      text += fmt::format("Next action: `{}` — {}\n", *tool, plix_string(*next, "reason").value_or("continue wizard"));
  if (auto session = plix_string(result, "session_id")) text += fmt::format("Session: `{}`\n", *session);
  if (text.size() < 80) return std::nullopt;
  return text;
}

std::optional<std::string> format_capabilities_digest(const nlohmann::json& result) {
  const nlohmann::json* adapters = plix_member(result, "adapters");
  if (adapters == nullptr || !adapters->is_object()) return std::nullopt;
  std::vector<std::string> names;  // the object's keys come sorted
  for (const auto& [name, value] : adapters->items()) names.push_back(name);
  std::string text = "**PLIX capabilities snapshot** (from last `mcp_plix_plix_capabilities` in this session)\n";

  if (const nlohmann::json* summary = plix_member(result, "strict_summary"); summary != nullptr && summary->is_object()) {
    std::string block;
    if (auto note = plix_string(*summary, "note"))
      block += fmt::format("**strict_summary** (note): {}\n", base::utf8::take_chars(*note, 200));
    if (const nlohmann::json* verbs = plix_member(*summary, "strict_valid_verbs"); verbs != nullptr && verbs->is_object()) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : verbs->items()) keys.push_back(k);
      block += "**strict_valid_verbs** (adapter keys): ";
      for (std::size_t i = 0; i < keys.size() && i < 20; ++i) block += (i == 0 ? "" : ", ") + keys[i];
      if (keys.size() > 20) block += fmt::format(" … (+{} more)", keys.size() - 20);
      block += "\n";
    }
    if (!block.empty() && text.size() + block.size() <= kDigestCap) text += block;
  }

  text += "Adapters (for `R adapter.VERB` lines): ";
  if (names.empty()) {
    text += "\n";
  } else {
    if (text.size() > kDigestCap) return text + "…";
    text += names[0];
    for (std::size_t i = 1; i < names.size() && i < 32; ++i) {
      if (text.size() > kDigestCap - 2) return text + "…";
      text += ", " + names[i];
    }
    if (names.size() > 32) text += fmt::format(" … (+{} more)", names.size() - 32);
    text += "\n";
  }

  for (std::size_t i = 0; i < names.size() && i < 16; ++i) {
    const nlohmann::json& adapter = (*adapters)[names[i]];
    if (!adapter.is_object()) continue;
    const nlohmann::json* strict = plix_member(adapter, "strict_contract");
    const std::string mark = strict != nullptr && strict->is_boolean() && strict->get<bool>() ? " [strict_contract]" : "";
    const nlohmann::json* verbs = plix_member(adapter, "verbs");
    const std::size_t count = verbs != nullptr && verbs->is_array() ? verbs->size() : 0;
    std::vector<std::string> shown;
    if (count > 0)
      for (const nlohmann::json& v : *verbs)
        if (v.is_string() && shown.size() < 8) shown.push_back(v.get<std::string>());
    const std::string line =
        shown.empty() ? fmt::format("- `{}`{}: {} verbs\n", names[i], mark, count)
                      : fmt::format("- `{}`{}: {}{}\n", names[i], mark, fmt::join(shown, ", "), count > 8 ? " …" : "");
    if (text.size() + line.size() > kDigestCap) return text + "…\n";
    text += line;
  }

  if (const nlohmann::json* resources = plix_member(result, "mcp_resources");
      resources != nullptr && resources->is_array() && !resources->empty()) {
    text += "MCP resource URIs (read via `mcp_resource_read`):\n";
    for (std::size_t i = 0; i < resources->size() && i < 12; ++i) {
      const nlohmann::json& r = (*resources)[i];
      const std::string line = fmt::format("- `{}` — {}\n", plix_string(r, "uri").value_or("?"),
                                           plix_string(r, "title").value_or(""));
      if (text.size() + line.size() > kDigestCap) return text + "…";
      text += line;
    }
  }
  return text;
}

std::optional<std::string> format_contract_alignment_note(const nlohmann::json& result) {
  const nlohmann::json* ok = plix_member(result, "ok");
  const nlohmann::json* alignment = plix_member(result, "contract_alignment");
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>() || alignment == nullptr || !alignment->is_object())
    return std::nullopt;
  const nlohmann::json* list = plix_member(*alignment, "mismatched_calls");
  if (list == nullptr) list = plix_member(*alignment, "items");
  if (list == nullptr || !list->is_array() || list->empty()) return std::nullopt;
  std::string text =
      "**PLIX contract alignment** (last validate/compile in this session)\nSome `http` / `fs` verb tokens are not in "
      "the `plix_adapter_contract` bundle — confirm with `mcp_plix_plix_capabilities` + "
      "`mcp_plix_plix_adapter_contract` (warning only; compiler may still be ok):\n";
  for (std::size_t i = 0; i < list->size() && i < 12; ++i) {
    const nlohmann::json& call = (*list)[i];
    std::uint64_t line_no = 0;
    if (const nlohmann::json* l = plix_member(call, "line"); l != nullptr && l->is_number_unsigned())
      line_no = l->get<std::uint64_t>();
    else if (l != nullptr && l->is_number_integer() && l->get<std::int64_t>() >= 0)
      line_no = static_cast<std::uint64_t>(l->get<std::int64_t>());
    const std::string line = fmt::format("- `{}.{}` (line {})\n", plix_string(call, "adapter").value_or("?"),
                                         plix_string(call, "verb").value_or("?"), line_no);
    if (text.size() + line.size() > kContractCap) return text + "…";
    text += line;
  }
  if (list->size() > 12) text += fmt::format("… (+{} more)\n", list->size() - 12);
  return text;
}

std::optional<std::string> format_recommended_next_tools_echo(const nlohmann::json& result) {
  const nlohmann::json* next = plix_member(result, "recommended_next_tools");
  if (next == nullptr) return std::nullopt;
  std::string json_text;
  try {
    json_text = next->dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (json_text.size() <= kEchoCap)
    return fmt::format("**Last PLIX MCP `recommended_next_tools` (this session)**\n```json\n{}\n```", json_text);
  return fmt::format("**Last PLIX MCP `recommended_next_tools` (this session, truncated)**\n```json\n{}…\n```",
                     base::utf8::take_chars(json_text, kEchoCap));
}

}  // namespace kestovan::runtime::mcp::mcp_plix_session
