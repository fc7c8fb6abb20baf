// The operator-terminal operations of the kernel handle: thin calls into the terminal
// registry (present only when the terminal was enabled at boot), and the command events
// that the agent's session and graph memory keep.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kernel_handle_impl.hpp"
#include "kestovan/runtime/terminal_command_event.hpp"

namespace kestovan::kernel {

namespace {

constexpr std::string_view kTerminalNotEnabled = "operator terminal not enabled";

}  // namespace

std::expected<nlohmann::json, std::string> KernelHandleImpl::operator_terminal_snapshot_json(std::string_view agent) {
  auto k = kernel();
  if (!k) return std::unexpected(std::string(kKernelGone));
  const auto terminal = k->services().operator_terminal;
  if (!terminal) return std::unexpected(std::string(kTerminalNotEnabled));
  auto id = resolve_agent_id(agent);
  if (!id) return std::unexpected(id.error());
  auto snapshot = terminal->agent_snapshot_for_agent(*id);
  if (!snapshot) return std::unexpected(snapshot.error());
  return base::to_json_value(*snapshot);
}

std::expected<nlohmann::json, std::string> KernelHandleImpl::operator_terminal_propose_command(
    std::string_view session_id, std::string_view agent, std::string_view command,
    std::optional<std::string_view> rationale) {
  auto k = kernel();
  if (!k) return std::unexpected(std::string(kKernelGone));
  const auto terminal = k->services().operator_terminal;
  if (!terminal) return std::unexpected(std::string(kTerminalNotEnabled));
  auto id = resolve_agent_id(agent);
  if (!id) return std::unexpected(id.error());
  std::optional<std::string> owned_rationale;
  if (rationale) owned_rationale = std::string(*rationale);
  auto proposal = terminal->propose_agent_command(session_id, *id, command, std::move(owned_rationale));
  if (!proposal) return std::unexpected(proposal.error());
  return base::to_json_value(*proposal);
}

std::expected<nlohmann::json, std::string> KernelHandleImpl::operator_terminal_propose_for_agent(
    std::string_view agent, std::string_view command, std::optional<std::string_view> rationale,
    std::optional<std::string_view> session_id) {
  auto k = kernel();
  if (!k) return std::unexpected(std::string(kKernelGone));
  const auto terminal = k->services().operator_terminal;
  if (!terminal) return std::unexpected(std::string(kTerminalNotEnabled));
  auto id = resolve_agent_id(agent);
  if (!id) return std::unexpected(id.error());
  auto entry = k->registry().get(*id);
  if (!entry) return std::unexpected(fmt::format("agent not found: {}", agent));
  const std::filesystem::path cwd = entry->manifest.workspace ? std::filesystem::path(*entry->manifest.workspace)
                                                              : k->config().home_dir / "workspaces";
  std::optional<std::string> wanted;
  if (session_id) wanted = std::string(*session_id);
  auto session = terminal->resolve_session_for_propose(*id, std::move(wanted), cwd);
  if (!session) return std::unexpected(session.error());
  return operator_terminal_propose_command(*session, agent, command, rationale);
}

boost::asio::awaitable<std::expected<void, std::string>> KernelHandleImpl::record_operator_terminal_command_event(
    std::string agent, runtime::TerminalCommandEvent event) {
  using R = std::expected<void, std::string>;
  auto k = kernel();
  if (!k) co_return R(std::unexpected(std::string(kKernelGone)));
  auto id = resolve_agent_id(agent);
  if (!id) co_return R(std::unexpected(id.error()));
  const types::AgentId resolved = *id;
  co_await k->persist_operator_terminal_command_event(resolved, std::move(event));
  co_return R();
}

}  // namespace kestovan::kernel
