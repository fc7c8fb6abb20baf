#include "kestovan/channels/bridge/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "kestovan/base/utf8.hpp"
#include "kestovan/channels/bridge/handle.hpp"
#include "kestovan/channels/router/router.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;

const std::array<ChatCommand, 27> CHAT_COMMANDS = {{
    {"start", "Show welcome message", "/start - show welcome message", "General"},
    {"help", "Show available commands", "/help - show this help", "General"},
    {"agents", "List running agents", "/agents - list running agents", "Session"},
    {"agent", "Select agent (/agent <name>)", "/agent <name> - select which agent to talk to", "Session"},
    {"new", "Reset session (clear history)", "/new - reset session (clear messages)", "Session"},
    {"compact", "Trigger LLM session compaction", "/compact - trigger LLM session compaction", "Session"},
    {"model", "Show or switch model", "/model [name] - show or switch agent model", "Session"},
    {"stop", "Cancel current agent run", "/stop - cancel current agent run", "Session"},
    {"usage", "Show session usage and cost", "/usage - show session token usage and cost", "Session"},
    {"think", "Toggle extended thinking", "/think [on|off] - toggle extended thinking", "Session"},
    {"status", "Show system status", "/status - show system status", "Info"},
    {"models", "List available AI models", "/models - list available AI models", "Info"},
    {"providers", "Show configured providers", "/providers - show configured providers", "Info"},
    {"skills", "List installed skills", "/skills - list installed skills", "Info"},
    {"hands", "List available and active hands", "/hands - list available and active hands", "Info"},
    {"workflows", "List workflows", "/workflows - list workflows", "Automation"},
    {"workflow", "Run workflow (/workflow run <name> [input])", "/workflow run <name> [input] - run a workflow",
     "Automation"},
    {"triggers", "List event triggers", "/triggers - list event triggers", "Automation"},
    {"trigger", "Manage triggers", "/trigger add <agent> <pattern> <prompt> | /trigger del <id>", "Automation"},
    {"schedules", "List cron jobs", "/schedules - list cron jobs", "Automation"},
    {"schedule", "Manage schedules",
     "/schedule add <agent> <cron-5-fields> <message> | /schedule del <id> | /schedule run <id>", "Automation"},
    {"approvals", "List pending approvals", "/approvals - list pending approvals", "Automation"},
    {"approve", "Approve request", "/approve <id> - approve a request", "Automation"},
    {"reject", "Reject request", "/reject <id> - reject a request", "Automation"},
    {"budget", "Show spending limits and costs", "/budget - show spending limits and current costs", "Monitoring"},
    {"peers", "Show XWP peer network status", "/peers - show XWP peer network status", "Monitoring"},
    {"a2a", "List discovered external A2A agents", "/a2a - list discovered external A2A agents", "Monitoring"},
}};

bool is_channel_command(std::string_view name) {
  return std::ranges::any_of(CHAT_COMMANDS, [&](const ChatCommand& c) { return c.name == name; });
}

std::string format_channel_help() {
  std::string out = "Kestovan Bot Commands:";
  for (std::string_view category : {"General", "Session", "Info", "Automation", "Monitoring"}) {
    std::string group;
    for (const auto& c : CHAT_COMMANDS) {
      if (c.category != category) continue;
      group += c.help;
      group += '\n';
    }
    if (group.empty()) continue;
    group.pop_back();
    out += fmt::format("\n\n{}:\n{}", category, group);
  }
  return out;
}

std::optional<SlashCommand> split_slash_command(std::string_view text, bool strip_every_slash) {
  if (!text.starts_with('/')) return std::nullopt;
  const auto space = text.find(' ');
  std::string_view word = text.substr(0, space);
  if (strip_every_slash) {
    while (word.starts_with('/')) word.remove_prefix(1);
  } else {
    word.remove_prefix(1);
  }
  SlashCommand cmd{.name = std::string(word), .args = {}};
  if (space != std::string_view::npos) {
    for (auto piece : base::utf8::split_whitespace(text.substr(space + 1))) cmd.args.emplace_back(piece);
  }
  return cmd;
}

std::string_view command_action(std::string_view name, const std::vector<std::string>& args) {
  if (name == "model" && !args.empty()) return "configure";
  for (std::string_view c : {"workflow", "trigger", "schedule", "approve", "reject"}) {
    if (name == c) return "configure";
  }
  return "chat";
}

namespace {

std::string join_from(const std::vector<std::string>& words, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (i > first) out += ' ';
    out += words[i];
  }
  return out;
}

std::string agent_lines(const ChannelBridgeHandle::AgentList& agents) {
  std::string out;
  for (const auto& [id, name] : agents) out += fmt::format("  - {}\n", name);
  return out;
}

asio::awaitable<ChannelBridgeHandle::AgentList> agents_or_none(ChannelBridgeHandle& handle) {
  auto listed = co_await handle.list_agents();
  co_return listed ? std::move(*listed) : ChannelBridgeHandle::AgentList{};
}

std::string handle_text(const HandleResult<std::string>& r) { return r ? *r : "Error: " + r.error(); }

asio::awaitable<std::string> select_agent(const std::vector<std::string>& args, ChannelBridgeHandle& handle,
                                          AgentRouter& router, const ChannelUser& sender,
                                          const CommandOrigin& origin) {
  if (args.empty()) {
    auto agents = co_await agents_or_none(handle);
    if (agents.empty()) co_return "No agents running. Usage: /agent <name>";
    co_return std::string(base::utf8::trim_end("Usage: /agent <name>\n\nAvailable agents:\n" + agent_lines(agents)));
  }
  const std::string& name = args.front();
  auto found = co_await handle.find_agent_by_name(name);
  if (!found) co_return "Error finding agent: " + found.error();
  if (*found) {
    router.set_user_default(sender.platform_id, **found);
    co_return "Now talking to agent: " + name;
  }
  // Creating an agent is more than talking to one.
  if (auto allowed = co_await handle.authorize_channel_user(channel_key(origin.channel), origin.user_id, "spawn");
      !allowed) {
    co_return "Access denied: " + allowed.error();
  }
  auto spawned = co_await handle.spawn_agent_by_name(name);
  if (!spawned) co_return "Agent '" + name + "' not found and could not spawn: " + spawned.error();
  router.set_user_default(sender.platform_id, *spawned);
  co_return "Spawned and connected to agent: " + name;
}

asio::awaitable<std::string> agent_scoped(const std::string& name, const std::vector<std::string>& args,
                                          ChannelBridgeHandle& handle, types::AgentId agent) {
  if (name == "new") co_return handle_text(co_await handle.reset_session(agent));
  if (name == "compact") co_return handle_text(co_await handle.compact_session(agent));
  if (name == "model") {
    std::string model = args.empty() ? std::string() : args.front();
    co_return handle_text(co_await handle.set_model(agent, std::move(model)));
  }
  if (name == "stop") co_return handle_text(co_await handle.stop_run(agent));
  if (name == "usage") co_return handle_text(co_await handle.session_usage(agent));
  const bool on = args.empty() || args.front() == "on";
  co_return handle_text(co_await handle.set_thinking(agent, on));
}

}  // namespace

asio::awaitable<std::string> handle_command(std::string name, std::vector<std::string> args,
                                            std::shared_ptr<ChannelBridgeHandle> handle,
                                            std::shared_ptr<AgentRouter> router, ChannelUser sender,
                                            CommandOrigin origin) {
  if (!is_channel_command(name)) co_return "Unknown command: /" + name;
  if (auto allowed = co_await handle->authorize_channel_user(channel_key(origin.channel), origin.user_id,
                                                             std::string(command_action(name, args)));
      !allowed) {
    co_return "Access denied: " + allowed.error();
  }
  auto& h = *handle;
  if (name == "start") {
    auto agents = co_await agents_or_none(h);
    co_return "Welcome to Kestovan! I connect you to AI agents.\n\nAvailable agents:\n" +
        (agents.empty() ? std::string("  (none running)\n") : agent_lines(agents)) +
        "\nCommands:\n/agents - list agents\n/agent <name> - select an agent\n/help - show this help";
  }
  if (name == "help") co_return format_channel_help();
  if (name == "agents") {
    auto agents = co_await agents_or_none(h);
    co_return agents.empty() ? std::string("No agents running.") : "Running agents:\n" + agent_lines(agents);
  }
  if (name == "agent") co_return co_await select_agent(args, h, *router, sender, origin);
  for (std::string_view scoped : {"new", "compact", "model", "stop", "usage", "think"}) {
    if (name != scoped) continue;
    // The message's own channel, so bindings and the channel's default agent apply.
    std::optional<std::string_view> user_key;
    if (sender.internal_user_id) user_key = *sender.internal_user_id;
    auto agent = router->resolve(origin.channel, sender.platform_id, user_key);
    if (!agent) co_return "No agent selected. Use /agent <name> first.";
    co_return co_await agent_scoped(name, args, h, *agent);
  }
  if (name == "status") co_return co_await h.uptime_info();
  if (name == "models") co_return co_await h.list_models_text();
  if (name == "providers") co_return co_await h.list_providers_text();
  if (name == "skills") co_return co_await h.list_skills_text();
  if (name == "hands") co_return co_await h.list_hands_text();
  if (name == "workflows") co_return co_await h.list_workflows_text();
  if (name == "workflow") {
    if (args.size() < 2 || args[0] != "run") co_return "Usage: /workflow run <name> [input]";
    co_return co_await h.run_workflow_text(args[1], join_from(args, 2));
  }
  if (name == "triggers") co_return co_await h.list_triggers_text();
  if (name == "trigger") {
    if (args.size() >= 4 && args[0] == "add") co_return co_await h.create_trigger_text(args[1], args[2], join_from(args, 3));
    if (args.size() >= 2 && args[0] == "del") co_return co_await h.delete_trigger_text(args[1]);
    co_return "Usage:\n  /trigger add <agent> <pattern> <prompt>\n  /trigger del <id-prefix>";
  }
  if (name == "schedules") co_return co_await h.list_schedules_text();
  if (name == "schedule") {
    if (!args.empty() && (args[0] == "add" || args[0] == "del" || args[0] == "run")) {
      co_return co_await h.manage_schedule_text(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    }
    co_return "Usage:\n  /schedule add <agent> <cron-5-fields> <message>\n  /schedule del <id-prefix>\n  /schedule run "
              "<id-prefix>";
  }
  if (name == "approvals") co_return co_await h.list_approvals_text();
  if (name == "approve" || name == "reject") {
    if (args.empty()) co_return name == "approve" ? "Usage: /approve <id-prefix>" : "Usage: /reject <id-prefix>";
    co_return co_await h.resolve_approval_text(args[0], name == "approve");
  }
  if (name == "budget") co_return co_await h.budget_text();
  if (name == "peers") co_return co_await h.peers_text();
  co_return co_await h.a2a_agents_text();
}

}  // namespace kestovan::channels
