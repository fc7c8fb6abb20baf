// An agent's manifest as a document: signed manifests checked before a spawn, the mission
// substrate switched on for an existing agent, and where an agent's agent.toml lies.

#include <fmt/format.h>

#include "kernel_log.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/agent_workspace.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/mission_capability.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/types/manifest_signing.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;
using types::DuskwellError;

KernelResult<std::string> DuskwellKernel::verify_signed_manifest(std::string_view signed_json) const {
  auto signed_manifest = base::from_json<types::SignedManifest>(signed_json);
  if (!signed_manifest)
    return std::unexpected(
        DuskwellError::Config(fmt::format("Invalid signed manifest JSON: {}", signed_manifest.error().to_string())));
  if (auto verified = signed_manifest->verify(); !verified)
    return std::unexpected(
        DuskwellError::Config(fmt::format("Manifest signature verification failed: {}", verified.error())));
  // The key travels inside the document: this proves the text is unchanged under that key,
  // not who holds it. Trusting the signer is the caller's decision.
  kernel_log()->info("Signed manifest verified signer={} hash={}", signed_manifest->signer_id,
                     signed_manifest->content_hash);
  return std::move(signed_manifest->manifest);
}

KernelResult<fs::path> DuskwellKernel::agent_toml_path(std::string_view name) const {
  if (!is_plain_agent_name(name))
    return std::unexpected(DuskwellError::InvalidInput(
        fmt::format("Agent name must be a single plain path component: {}", base::utf8::debug_quoted(name))));
  return config_.home_dir / "agents" / fs::path(std::string(name)) / "agent.toml";
}

KernelResult<bool> DuskwellKernel::auto_enable_mission_for_agent(const types::AgentId& id) {
  auto entry = registry_.get(id);
  if (!entry) return std::unexpected(DuskwellError::AgentNotFound(id.to_string()));
  if (entry->manifest.mission.enabled) return false;

  types::AgentManifest manifest = entry->manifest;
  auto_enable_mission_manifest(manifest);
  if (auto replaced = registry_.replace_manifest(id, std::move(manifest)); !replaced)
    return std::unexpected(replaced.error());
  entry = registry_.get(id);
  if (!entry) return std::unexpected(DuskwellError::AgentNotFound(id.to_string()));
  if (auto saved = memory_->structured().save_agent(*entry); !saved) return std::unexpected(saved.error());

  // The file is rewritten whole through a sibling, so a crash mid-write never leaves a
  // truncated manifest behind for the next boot to read.
  auto persist = [&]() -> std::expected<void, std::string> {
    auto path = agent_toml_path(entry->name);
    if (!path) return std::unexpected(path.error().to_string());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    auto text = base::to_toml(entry->manifest);
    if (!text) return {};
    if (auto written = base::write_file_atomic(*path, *text); !written)
      return std::unexpected(written.error().message());
    return {};
  };
  if (auto written = persist(); !written)
    kernel_log()->warn("Failed to persist mission auto-enable to agent.toml agent={} error={}", entry->name,
                       written.error());
  kernel_log()->info("Mission substrate auto-enabled for agent agent_id={}", id);
  return true;
}

}  // namespace kestovan::kernel
