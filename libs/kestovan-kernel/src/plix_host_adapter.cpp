#include "kestovan/kernel/plix_host_adapter.hpp"

#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel {

namespace {

constexpr std::size_t kAllowlistPreviewBytes = 93;

std::size_t adapter_count(std::string_view list) {
  std::size_t n = 0;
  while (true) {
    auto comma = list.find(',');
    if (!list.substr(0, comma).empty()) ++n;
    if (comma == std::string_view::npos) return n;
    list.remove_prefix(comma + 1);
  }
}

std::string allowlist_preview(std::string_view list) {
  if (list.size() <= kAllowlistPreviewBytes) return std::string(list);
  return std::string(base::utf8::truncate(list, kAllowlistPreviewBytes)) + "\u2026";
}

}  // namespace

std::optional<PlixHostAdapterAllowlist> resolve_plix_host_adapter_allowlist_for_entry(const types::AgentEntry& entry) {
  const auto& m = entry.manifest;
  if (auto it = m.metadata.find("plix_host_adapter_allowlist"); it != m.metadata.end() && it->second.is_string()) {
    const auto& text = it->second.get_ref<const std::string&>();
    auto trimmed = base::utf8::trim(text);
    if (trimmed.empty() || trimmed == "-" || base::ascii_lower(trimmed) == "off") return std::nullopt;
    return PlixHostAdapterAllowlist{true, text};
  }
  const auto& caps = m.capabilities;
  if (!caps.network.empty() || !caps.tools.empty() || !caps.shell.empty() || !caps.xwp_connect.empty() ||
      caps.agent_spawn)
    return PlixHostAdapterAllowlist{false, std::string(kDefaultPlixHostAdapterAllowlist)};
  return std::nullopt;
}

bool plix_allow_ir_declared_adapters_from_manifest(const types::AgentManifest& manifest) {
  auto it = manifest.metadata.find("plix_allow_ir_declared_adapters");
  if (it == manifest.metadata.end()) return true;
  if (it->second.is_boolean()) return it->second.get<bool>();
  if (it->second.is_string()) {
    auto v = base::ascii_lower(base::utf8::trim(it->second.get_ref<const std::string&>()));
    return v != "0" && v != "no" && v != "off" && v != "false";
  }
  return true;
}

nlohmann::json scheduled_plix_host_adapter_info(const types::AgentEntry& entry) {
  const std::string ir = plix_allow_ir_declared_adapters_from_manifest(entry.manifest) ? "1" : "0";
  auto allowlist = resolve_plix_host_adapter_allowlist_for_entry(entry);
  if (!allowlist)
    return {{"source", "none"},
            {"summary",
             "No host-adapter allowlist env for scheduled PLIX (offline-style agent or metadata off). IR/graph limits "
             "still apply."},
            {"plix_allow_ir_declared_adapters", ir}};
  if (allowlist->from_metadata)
    return {{"source", "metadata"},
            {"summary", "Custom list from manifest metadata: " + allowlist_preview(allowlist->list) + "."},
            {"allowlist", allowlist->list},
            {"plix_allow_ir_declared_adapters", ir}};
  return {{"source", "default_online"},
          {"summary", "Default full host-adapter allowlist (agent has network, tools, shell, spawn, or XWP)."},
          {"adapter_count", adapter_count(allowlist->list)},
          {"plix_allow_ir_declared_adapters", ir}};
}

}  // namespace kestovan::kernel
