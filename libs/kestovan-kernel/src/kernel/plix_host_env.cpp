// The host-adapter allowlist and environment of PLIX children. A child's environment is
// built for it alone: nothing here writes the daemon's environment, and an allowlist in the
// daemon's own environment never reaches a child.

#include "kestovan/kernel/plix_host_env.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/runtime/tools/subprocess_sandbox.hpp"
#include "model_names.hpp"

namespace kestovan::kernel {

namespace {

constexpr std::size_t kPreviewBytes = 93;

std::string allowlist_preview(const std::string& list) {
  if (list.size() <= kPreviewBytes) return list;
  return std::string(base::utf8::truncate(list, kPreviewBytes)) + "…";
}

std::size_t list_items(std::string_view list) {
  std::size_t n = 0;
  std::size_t from = 0;
  for (;;) {
    const auto at = list.find(',', from);
    if ((at == std::string_view::npos ? list.size() : at) > from) ++n;
    if (at == std::string_view::npos) return n;
    from = at + 1;
  }
}

}  // namespace

std::optional<PlixAllowlistDecision> resolve_plix_host_adapter_allowlist_for_entry(const types::AgentEntry& entry) {
  const auto& manifest = entry.manifest;
  if (auto it = manifest.metadata.find("plix_host_adapter_allowlist");
      it != manifest.metadata.end() && it->second.is_string()) {
    const std::string& text = it->second.get_ref<const std::string&>();
    const std::string_view trimmed = base::utf8::trim(text);
    if (trimmed.empty() || trimmed == "-" || base::ascii_iequals(trimmed, "off")) return std::nullopt;
    return PlixAllowlistDecision{true, text};
  }
  const auto& caps = manifest.capabilities;
  if (!caps.network.empty() || !caps.tools.empty() || !caps.shell.empty() || !caps.xwp_connect.empty() ||
      caps.agent_spawn)
    return PlixAllowlistDecision{false, std::string(kDefaultPlixHostAdapterAllowlist)};
  return std::nullopt;
}

bool plix_allow_ir_declared_adapters_from_manifest(const types::AgentManifest& manifest) {
  auto it = manifest.metadata.find("plix_allow_ir_declared_adapters");
  if (it == manifest.metadata.end()) return true;
  if (it->second.is_boolean()) return it->second.get<bool>();
  if (it->second.is_string()) {
    const std::string word = base::ascii_lower(base::utf8::trim(it->second.get_ref<const std::string&>()));
    return !(word == "0" || word == "no" || word == "off" || word == "false");
  }
  return true;
}

std::string plix_daemon_base_url(std::string_view api_listen) {
  std::string address(base::utf8::trim(api_listen));
  for (std::string_view wildcard : {std::string_view("0.0.0.0:"), std::string_view("[::]:")}) {
    if (address.starts_with(wildcard)) {
      address = "127.0.0.1:" + address.substr(wildcard.size());
      break;
    }
  }
  return "http://" + address;
}

nlohmann::json scheduled_plix_host_adapter_info(const types::AgentEntry& entry) {
  const std::string ir = plix_allow_ir_declared_adapters_from_manifest(entry.manifest) ? "1" : "0";
  const auto decision = resolve_plix_host_adapter_allowlist_for_entry(entry);
  nlohmann::json out = nlohmann::json::object();
  out["plix_allow_ir_declared_adapters"] = ir;
  if (!decision) {
    out["source"] = "none";
    out["summary"] =
        "No host-adapter allowlist env for scheduled PLIX (offline-style agent or metadata off). IR/graph limits still "
        "apply.";
  } else if (decision->from_metadata) {
    out["source"] = "metadata";
    out["summary"] = fmt::format("Custom list from manifest metadata: {}.", allowlist_preview(decision->list));
    out["allowlist"] = decision->list;
  } else {
    out["source"] = "default_online";
    out["summary"] = "Default full host-adapter allowlist (agent has network, tools, shell, spawn, or XWP).";
    out["adapter_count"] = list_items(decision->list);
  }
  return out;
}

nlohmann::json DuskwellKernel::scheduled_plix_host_adapter_info(const types::AgentId& agent) const {
  const std::optional<types::AgentEntry> entry = registry_.get(agent);
  return entry ? kernel::scheduled_plix_host_adapter_info(*entry) : nlohmann::json(nullptr);
}

void DuskwellKernel::apply_resolved_env_to_plix_command_optional_agent(base::ChildSpec& command,
                                                                       std::optional<types::AgentId> agent) const {
  auto log = kernel_log();
  const std::string label = agent ? agent->to_string() : "dashboard";
  const std::optional<types::AgentEntry> entry = agent ? registry_.get(*agent) : std::nullopt;
  const std::optional<PlixAllowlistDecision> decision =
      entry ? resolve_plix_host_adapter_allowlist_for_entry(*entry) : std::nullopt;

  // An agent whose programs may reach no host adapter gets no secrets either; an id the
  // registry no longer holds gets none. A run without an agent is the operator's own.
  const bool with_credentials = !agent || decision.has_value();
  std::vector<std::string> injected;
  std::vector<std::string> extension;
  if (with_credentials) {
    auto inject = [&](std::string_view key) {
      std::optional<std::string> value = resolve_credential(key);
      if (!value) return false;
      base::env_set(command.env, key, *value);
      detail::wipe(*value);
      injected.emplace_back(key);
      return true;
    };
    for (std::string_view key : kPlixCredentialEnvKeys) inject(key);
    for (std::string_view key : kPlixExtensionEnvKeys) {
      if (!inject(key)) continue;
      extension.emplace_back(key);
      log->trace("scheduled plix: extension-tier env key resolved (values not logged) agent={} key={}", label, key);
    }
  }
  log->debug(
      "plix cron: injected credential env keys for subprocess (values not logged) agent={} injected_env_key_count={} "
      "keys=[{}] extension_resolved_keys=[{}]",
      label, injected.size(), fmt::join(injected, ", "), fmt::join(extension, ", "));

  std::erase_if(command.env, [](const std::string& e) { return e.starts_with("PLIX_HOST_ADAPTER_ALLOWLIST="); });
  if (decision) {
    base::env_set(command.env, "PLIX_HOST_ADAPTER_ALLOWLIST", decision->list);
    log->debug("plix cron: set PLIX_HOST_ADAPTER_ALLOWLIST for subprocess agent={}", label);
  }
  const bool ir = entry ? plix_allow_ir_declared_adapters_from_manifest(entry->manifest) : true;
  base::env_set(command.env, "PLIX_ALLOW_IR_DECLARED_ADAPTERS", ir ? "1" : "0");
  const std::string base_url = plix_daemon_base_url(config_.api_listen);
  base::env_set(command.env, "KESTOVAN_DAEMON_BASE_URL", base_url);
  base::env_set(command.env, "DUSKWELL_DAEMON_BASE_URL", base_url);
}

void DuskwellKernel::prepare_plix_command(base::ChildSpec& command, std::optional<types::AgentId> agent) const {
  command.env = runtime::tools::sandbox_environment({"USER"});
  apply_resolved_env_to_plix_command_optional_agent(command, agent);
}

}  // namespace kestovan::kernel
