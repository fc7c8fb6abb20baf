// The kernel handle's agent operations: spawning from manifest text, lookups, kills and
// messages between agents.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kernel_handle_impl.hpp"
#include "kernel_log.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/agent_workspace.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/manifest_defaults.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "python_agent.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNoticeBytes = 200;

template <class T>
using Result = std::expected<T, std::string>;

std::string gone_text() { return std::string(kKernelGone); }

Result<types::AgentManifest> parse_manifest(std::string_view text) {
  auto parsed = base::from_toml<types::AgentManifest>(text);
  if (!parsed) return std::unexpected(fmt::format("Invalid manifest: {}", parsed.error().to_string()));
  return std::move(*parsed);
}

// The first of the child's grants that none of the parent's covers.
std::optional<types::Capability> uncovered_grant(const std::vector<types::Capability>& child,
                                                 const std::vector<types::Capability>& parent) {
  for (const auto& want : child) {
    const bool covered = std::any_of(parent.begin(), parent.end(), [&](const types::Capability& have) {
      return types::capability_matches(have, want);
    });
    if (!covered) return want;
  }
  return std::nullopt;
}

Result<void> check_inheritance(const types::AgentManifest& child, const std::vector<types::Capability>& parent) {
  if (auto missing = uncovered_grant(manifest_to_capabilities(child), parent))
    return std::unexpected(
        fmt::format("Privilege escalation denied: child requests {} but parent does not have a matching grant",
                    types::capability_debug(*missing)));
  return {};
}

bool path_within(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto [end, unused] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  (void)unused;
  return end == r.end();
}

// A child spawned by an agent works inside its parent's workspace or the workspaces
// folder; anywhere else would let a tool-written manifest reach any folder on the disk.
Result<void> check_child_workspace(const DuskwellKernel& k, const types::AgentManifest& child,
                                   const types::AgentEntry& parent) {
  if (!child.workspace) return {};
  const fs::path wanted = fs::absolute(*child.workspace);
  if (path_within(wanted, k.config().effective_workspaces_dir())) return {};
  if (parent.manifest.workspace && path_within(wanted, *parent.manifest.workspace)) return {};
  return std::unexpected(fmt::format("Spawn failed: workspace {} lies outside the parent's workspace",
                                     base::utf8::debug_quoted(*child.workspace)));
}

// A Python child runs its script as a process of its own: only a parent that may run commands
// may start one, and only on a script inside its own workspace.
Result<void> check_python_child(const DuskwellKernel& k, const types::AgentManifest& child,
                                const types::AgentEntry* parent, const std::vector<types::Capability>& granted) {
  if (!child.module.starts_with("python:")) return {};
  const bool may_run = std::any_of(granted.begin(), granted.end(), [](const types::Capability& c) {
    return c.kind == types::CapabilityKind::ShellExec;
  });
  if (!parent || !may_run)
    return std::unexpected(std::string("Spawn failed: a Python agent needs a parent agent allowed to run commands"));
  const fs::path script = python_script_path(child.module, k.config().home_dir);
  if (!parent->manifest.workspace || !path_within(script, *parent->manifest.workspace))
    return std::unexpected(fmt::format("Spawn failed: the Python script {} lies outside the parent's workspace",
                                       base::utf8::debug_quoted(script.string())));
  return {};
}

Result<runtime::SpawnedAgent> spawn_from_text(DuskwellKernel& k, std::string_view text,
                                              const std::optional<types::AgentId>& parent) {
  kernel_log()->debug("Manifest SHA-256 computed for integrity tracking hash={}", base::sha256_hex(text));
  auto manifest = parse_manifest(text);
  if (!manifest) return std::unexpected(manifest.error());
  std::optional<types::AgentEntry> entry;
  std::vector<types::Capability> granted;
  if (parent) entry = k.registry().get(*parent);
  if (entry) {
    granted = k.capabilities().granted(*parent).value_or(std::vector<types::Capability>());
    if (auto ok = check_inheritance(*manifest, granted); !ok) return std::unexpected(ok.error());
    if (auto ok = check_child_workspace(k, *manifest, *entry); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = check_python_child(k, *manifest, entry ? &*entry : nullptr, granted); !ok)
    return std::unexpected(ok.error());
  const std::string name = manifest->name;
  auto id = k.spawn_agent_with_parent(std::move(*manifest), parent);
  if (!id) return std::unexpected(fmt::format("Spawn failed: {}", id.error().to_string()));
  return runtime::SpawnedAgent{id->to_string(), name};
}

std::optional<types::AgentId> parent_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto id = types::AgentId::from_str(*text);
  return id ? std::optional<types::AgentId>(*id) : std::nullopt;
}

Result<std::string> reply_text(const TurnResult& turn) {
  if (!turn) return std::unexpected(fmt::format("Send failed: {}", turn.error().to_string()));
  return turn->response;
}

}  // namespace

runtime::AgentInfo agent_info(const types::AgentEntry& entry) {
  const auto& m = entry.manifest;
  return runtime::AgentInfo{entry.id.to_string(), entry.name,          std::string(types::display_name(entry.state)),
                            m.model.provider,     m.model.model,       m.description,
                            entry.tags,           m.capabilities.tools};
}

// ---- spawning ------------------------------------------------------------------------------

KernelHandleImpl::Async<runtime::SpawnedAgent> KernelHandleImpl::spawn_agent(std::string manifest_toml,
                                                                             std::optional<std::string> parent_id) {
  auto k = kernel();
  if (!k) co_return Result<runtime::SpawnedAgent>(std::unexpected(gone_text()));
  co_return spawn_from_text(*k, manifest_toml, parent_of(parent_id));
}

KernelHandleImpl::Async<runtime::SpawnedAgent> KernelHandleImpl::spawn_agent_checked(
    std::string manifest_toml, std::optional<std::string> parent_id, std::vector<types::Capability> parent_caps) {
  auto k = kernel();
  if (!k) co_return Result<runtime::SpawnedAgent>(std::unexpected(gone_text()));
  auto manifest = parse_manifest(manifest_toml);
  if (!manifest) co_return Result<runtime::SpawnedAgent>(std::unexpected(manifest.error()));
  if (auto ok = check_inheritance(*manifest, parent_caps); !ok)
    co_return Result<runtime::SpawnedAgent>(std::unexpected(ok.error()));
  kernel_log()->info("Capability inheritance validated — spawning child agent parent={} child={} child_caps={}",
                     parent_id.value_or("kernel"), manifest->name, manifest_to_capabilities(*manifest).size());
  co_return spawn_from_text(*k, manifest_toml, parent_of(parent_id));
}

KernelHandleImpl::Async<runtime::SpawnedAgent> KernelHandleImpl::spawn_agent_with_context(
    std::string manifest_toml, std::optional<std::string> parent_id, std::optional<types::OrchestrationContext> ctx) {
  auto k = kernel();
  if (!k) co_return Result<runtime::SpawnedAgent>(std::unexpected(gone_text()));
  const auto parent = parent_of(parent_id);
  auto spawned = spawn_from_text(*k, manifest_toml, parent);
  if (!spawned) co_return spawned;
  const auto id = *types::AgentId::from_str(spawned->first);
  const types::OrchestrationPattern ad_hoc(types::OrchestrationPatternAlternatives::AdHoc{});
  types::OrchestrationContext child =
      ctx      ? ctx->child(id)
      : parent ? types::OrchestrationContext::new_root(*parent, ad_hoc, std::nullopt).child(id)
               : types::OrchestrationContext::new_root(id, ad_hoc, std::nullopt);
  if (!child.remaining_budget_ms) child.remaining_budget_ms = k->default_orchestration_budget_ms();
  k->park_orchestration_context(id, std::move(child));
  co_return spawned;
}

// ---- lookups -------------------------------------------------------------------------------

std::vector<runtime::AgentInfo> KernelHandleImpl::list_agents() {
  std::vector<runtime::AgentInfo> out;
  if (auto k = kernel())
    for (const auto& e : k->registry().list()) out.push_back(agent_info(e));
  return out;
}

std::vector<runtime::AgentInfo> KernelHandleImpl::find_agents(std::string_view query) {
  std::vector<runtime::AgentInfo> out;
  auto k = kernel();
  if (!k) return out;
  const std::string q = base::utf8::to_lower(query);
  auto has = [&](std::string_view text) { return base::utf8::to_lower(text).find(q) != std::string::npos; };
  auto any = [&](const std::vector<std::string>& list) { return std::any_of(list.begin(), list.end(), has); };
  for (const auto& e : k->registry().list())
    if (has(e.name) || any(e.tags) || any(e.manifest.capabilities.tools) || has(e.manifest.description))
      out.push_back(agent_info(e));
  return out;
}

Result<types::AgentId> KernelHandleImpl::resolve_agent_id(std::string_view agent) {
  auto k = kernel();
  if (!k) return std::unexpected(gone_text());
  auto id = resolve_agent_reference(*k, agent);
  if (!id) return std::unexpected(fmt::format("Agent not found: {}", agent));
  return *id;
}

std::optional<std::string> KernelHandleImpl::agent_workspace_root(std::string_view agent) {
  auto k = kernel();
  if (!k) return std::nullopt;
  auto id = resolve_agent_reference(*k, agent);
  if (!id) return std::nullopt;
  auto entry = k->registry().get(*id);
  if (!entry) return std::nullopt;
  return entry->manifest.workspace;
}

Result<void> KernelHandleImpl::kill_agent(std::string_view agent_id) {
  auto k = kernel();
  if (!k) return std::unexpected(gone_text());
  auto id = types::AgentId::from_str(agent_id);
  if (!id) return std::unexpected(std::string("Invalid agent ID"));
  if (auto killed = k->kill_agent(*id); !killed)
    return std::unexpected(fmt::format("Kill failed: {}", killed.error().to_string()));
  return {};
}

// ---- messaging -----------------------------------------------------------------------------

KernelHandleImpl::Async<std::string> KernelHandleImpl::send_to_agent(std::string agent, std::string message) {
  auto k = kernel();
  if (!k) co_return Result<std::string>(std::unexpected(gone_text()));
  auto id = resolve_agent_reference(*k, agent);
  if (!id) co_return Result<std::string>(std::unexpected(fmt::format("Agent not found: {}", agent)));
  auto turn = co_await k->send_message(*id, std::move(message));
  co_return reply_text(turn);
}

KernelHandleImpl::Async<std::string> KernelHandleImpl::send_to_agent_with_context(
    std::string agent, std::string message, std::optional<types::OrchestrationContext> ctx,
    runtime::agent_loop::AgentCallScope scope) {
  auto k = kernel();
  if (!k) co_return Result<std::string>(std::unexpected(gone_text()));
  auto id = resolve_agent_reference(*k, agent);
  if (!id) co_return Result<std::string>(std::unexpected(fmt::format("Agent not found: {}", agent)));
  std::shared_ptr<runtime::KernelHandle> handle = k->kernel_handle();
  MessageTurnConstraints constraints;
  constraints.call_scope = std::move(scope);
  auto turn = co_await k->send_message_with_handle_and_blocks(*id, std::move(message), std::move(handle), std::nullopt,
                                                              std::nullopt, std::nullopt, std::move(ctx), std::nullopt,
                                                              std::move(constraints));
  co_return reply_text(turn);
}

KernelHandleImpl::Async<void> KernelHandleImpl::notify_inter_agent_message(std::string from_agent_id,
                                                                           std::string to_agent, std::string message) {
  auto k = kernel();
  if (!k) co_return Result<void>(std::unexpected(gone_text()));
  auto from = types::AgentId::from_str(from_agent_id);
  if (!from) co_return Result<void>(std::unexpected(fmt::format("Invalid from_agent_id: {}", from_agent_id)));
  auto to = resolve_agent_reference(*k, to_agent);
  if (!to) co_return Result<void>(std::unexpected(fmt::format("Agent not found: {}", to_agent)));
  types::AgentMessage notice;
  notice.content = std::string(base::utf8::truncate(message, kNoticeBytes));
  notice.role = types::MessageRole::Agent;
  auto event = types::Event::create(*from, types::EventTarget(types::EventTargetAlternatives::Agent{*to}),
                                    types::EventPayload(std::move(notice)));
  // Straight to the bus: a notice wakes no trigger.
  co_await k->event_bus()->publish(std::move(event));
  co_return Result<void>();
}

KernelHandleImpl::Async<void> KernelHandleImpl::publish_event(std::string event_type, nlohmann::json payload) {
  auto k = kernel();
  if (!k) co_return Result<void>(std::unexpected(gone_text()));
  std::string bytes;
  try {
    // nlohmann's object keeps its keys sorted: "data" comes before "type".
    bytes = nlohmann::json{{"type", std::move(event_type)}, {"data", std::move(payload)}}.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return Result<void>(std::unexpected(fmt::format("Serialize failed: {}", e.what())));
  }
  auto event =
      types::Event::create(types::AgentId::generate(), types::EventTarget(types::EventTargetAlternatives::Broadcast{}),
                           types::EventPayload(base::Bytes(bytes.begin(), bytes.end())));
  co_await k->publish_event(std::move(event));
  co_return Result<void>();
}

}  // namespace kestovan::kernel
