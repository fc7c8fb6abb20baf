#include "ws/chat_commands.hpp"

#include <fmt/format.h>

#include "kestovan/base/ascii.hpp"

namespace kestovan::api::ws {

namespace {

Json result(std::string_view command, std::string message) {
  return Json{{"type", "command_result"}, {"command", command}, {"message", std::move(message)}};
}

std::string limit_text(double limit) { return limit > 0 ? fmt::format("${:.2f}", limit) : "unlimited"; }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

constexpr std::string_view kEmDash = " \xe2\x80\x94 ";

}  // namespace

std::string usage_text(const SessionUsage& u) {
  auto text = fmt::format("Session usage: ~{} in / ~{} out (~{} total)", u.input_tokens, u.output_tokens,
                          u.input_tokens + u.output_tokens);
  if (u.cost_usd > 0) text += fmt::format(" | ${:.4f}", u.cost_usd);
  return text;
}

std::string budget_text(const BudgetWindows& b) {
  return fmt::format("Hourly: ${:.4f} / {}  |  Daily: ${:.4f} / {}  |  Monthly: ${:.4f} / {}", b.hourly_spend,
                     limit_text(b.hourly_limit), b.daily_spend, limit_text(b.daily_limit), b.monthly_spend,
                     limit_text(b.monthly_limit));
}

boost::asio::awaitable<Json> handle_command(AppStatePtr state, types::AgentId agent, std::string command,
                                            std::string args, std::shared_ptr<SharedVerbose> verbose) {
  auto& k = *state->kernel;
  if (command == "new" || command == "reset") {
    auto r = k.reset_session(agent);
    if (!r) co_return error_frame("Reset failed: " + r.error());
    co_return result(command, "Session reset. Chat history cleared.");
  }
  if (command == "compact") {
    auto r = co_await k.compact_agent_session(agent);
    if (!r) co_return error_frame("Compaction failed: " + r.error());
    co_return result(command, std::move(*r));
  }
  if (command == "model") {
    if (args.empty()) {
      auto entry = k.registry().get(agent);
      if (!entry) co_return error_frame("Agent not found");
      co_return result(command, fmt::format("Current model: {} (provider: {})", entry->manifest.model.model,
                                            entry->manifest.model.provider));
    }
    auto r = k.set_agent_model(agent, args, std::nullopt);
    if (!r) co_return error_frame("Model switch failed: " + r.error());
    auto entry = k.registry().get(agent);
    if (!entry) co_return result(command, "Model switched to: " + args);
    const auto& m = entry->manifest.model;
    auto reply = result(command, fmt::format("Model switched to: {} (provider: {})", m.model, m.provider));
    reply["model"] = m.model;
    reply["provider"] = m.provider;
    co_return reply;
  }
  if (command == "stop")
    co_return result(command, k.stop_agent_run(agent) ? "Run cancelled." : "No active run to cancel.");
  if (command == "usage") {
    auto r = k.session_usage_cost(agent);
    if (!r) co_return error_frame("Usage query failed: " + r.error());
    co_return result(command, usage_text(*r));
  }
  if (command == "context") {
    auto r = k.context_report(agent);
    if (!r) co_return error_frame("Context report failed: " + r.error());
    auto reply = result(command, std::move(r->report));
    reply["context_pressure"] = r->pressure;
    co_return reply;
  }
  if (command == "verbose") {
    auto arg = base::ascii_lower(args);
    VerboseLevel next;
    if (arg == "off")
      next = VerboseLevel::Off;
    else if (arg == "on")
      next = VerboseLevel::On;
    else if (arg == "full")
      next = VerboseLevel::Full;
    else
      switch (verbose_from_byte(verbose->load())) {
        case VerboseLevel::Off:
          next = VerboseLevel::On;
          break;
        case VerboseLevel::On:
          next = VerboseLevel::Full;
          break;
        case VerboseLevel::Full:
          next = VerboseLevel::Off;
          break;
      }
    verbose->store(static_cast<std::uint8_t>(next));
    co_return result(command, fmt::format("Verbose level: **{}**", verbose_name(next)));
  }
  if (command == "queue")
    co_return result(command, k.has_running_turn(agent) ? "Agent is processing a request..." : "Agent is idle.");
  if (command == "budget") co_return result(command, budget_text(k.budget_status()));
  if (command == "peers") {
    if (!k.config()->network_enabled) co_return result(command, "XWP network disabled.");
    auto peers = k.peers();
    if (!peers) co_return result(command, "XWP peer node not started.");
    if (peers->empty()) co_return result(command, "No peers connected.");
    std::vector<std::string> lines;
    for (const auto& p : *peers)
      lines.push_back(
          fmt::format("{}{}{} ({})", p.node_id, kEmDash, p.address, p.connected ? "Connected" : "Disconnected"));
    co_return result(command, join_lines(lines));
  }
  if (command == "a2a") {
    auto agents = k.external_a2a_agents();
    if (agents.empty()) co_return result(command, "No external A2A agents discovered.");
    std::vector<std::string> lines;
    for (const auto& a : agents) lines.push_back(fmt::format("{}{}{}", a.name, kEmDash, a.url));
    co_return result(command, join_lines(lines));
  }
  co_return error_frame("Unknown command: " + command);
}

}  // namespace kestovan::api::ws
