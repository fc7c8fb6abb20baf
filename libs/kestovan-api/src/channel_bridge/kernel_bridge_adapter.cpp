#include "channel_bridge/kernel_bridge_adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api_log.hpp"
#include "channel_bridge/channel_records.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/approval.hpp"
#include "kestovan/kernel/auth.hpp"
#include "kestovan/kernel/auto_reply.hpp"
#include "kestovan/kernel/cron_runner.hpp"
#include "kestovan/kernel/delivery_tracker.hpp"
#include "kestovan/kernel/hands.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/kernel/triggers.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"

namespace kestovan::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using channels::HandleResult;

namespace {

HandleResult<std::string> reply_of(const kernel::TurnResult& turn) {
  if (!turn) return std::unexpected(turn.error().to_string());
  return turn->silent ? std::string() : turn->response;
}

// The id's first eight characters in its hyphenated lower-case form.
std::string short_id(const std::string& id) { return id.substr(0, 8); }

kernel::AuthAction auth_action(std::string_view word) {
  if (word == "spawn") return kernel::AuthAction::SpawnAgent;
  if (word == "kill") return kernel::AuthAction::KillAgent;
  if (word == "install_skill") return kernel::AuthAction::InstallSkill;
  if (word == "configure") return kernel::AuthAction::ModifyConfig;
  return kernel::AuthAction::ChatWithAgent;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split_bridge_words(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string utc_text(base::Timestamp at, const char* format) {
  const std::time_t seconds = static_cast<std::time_t>(at.unix_seconds());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &utc);
  return std::string(buffer, n);
}

std::string schedule_text(const types::CronSchedule& schedule) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, types::CronScheduleAlternatives::At>)
          return "at " + utc_text(s.at, "%Y-%m-%d %H:%M");
        else if constexpr (std::is_same_v<T, types::CronScheduleAlternatives::Every>)
          return fmt::format("every {}s", s.every_secs);
        else
          return s.expr;
      },
      schedule.value);
}

constexpr std::string_view kUnrecognizedUser = "Unrecognized user. Contact an admin to get access.";

}  // namespace

std::string uptime_text(std::uint64_t seconds, std::size_t agents) {
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = (seconds % 3600) / 60;
  if (seconds >= 3600) return fmt::format("Kestovan status: {}h {}m uptime, {} agent(s)", hours, minutes, agents);
  return fmt::format("Kestovan status: {}m uptime, {} agent(s)", minutes, agents);
}

std::optional<types::ChannelOverrides> overrides_for_key(const types::ChannelsConfig& channels, std::string_view key) {
  // The Lark-region Feishu adapter names itself "lark"; its record is `feishu`.
  if (key == "lark") key = "feishu";
  std::optional<types::ChannelOverrides> out;
  with_channel_record(channels, key, [&](std::string_view, const auto& record) { out = record.overrides; });
  return out;
}

std::optional<kernel::TriggerPattern> parse_chat_trigger_pattern(std::string_view text) {
  using P = kernel::TriggerPattern;
  if (text == "lifecycle") return P{P::Lifecycle{}};
  if (text.starts_with("spawned:")) return P{P::AgentSpawned{std::string(text.substr(8))}};
  if (text == "terminated") return P{P::AgentTerminated{}};
  if (text == "system") return P{P::System{}};
  if (text.starts_with("system:")) return P{P::SystemKeyword{std::string(text.substr(7))}};
  if (text == "memory") return P{P::MemoryUpdate{}};
  if (text.starts_with("memory:")) return P{P::MemoryKeyPattern{std::string(text.substr(7))}};
  if (text == "all") return P{P::All{}};
  if (text.starts_with("match:")) return P{P::ContentMatch{std::string(text.substr(6))}};
  if (text == "orch_trace" || text == "orchestration_trace") return P{P::OrchestrationTrace{}};
  std::string_view filters;
  if (text.starts_with("orch_trace:"))
    filters = text.substr(11);
  else if (text.starts_with("orchestration_trace:"))
    filters = text.substr(20);
  else
    return std::nullopt;
  P::OrchestrationTrace trace;
  for (auto piece : split_bridge_words(filters, ',')) {
    piece = base::ascii_trim(piece);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      trace.event_types.emplace_back(piece);
      continue;
    }
    const auto key = base::ascii_trim(piece.substr(0, eq));
    const auto value = base::ascii_trim(piece.substr(eq + 1));
    if (key == "types") {
      trace.event_types.clear();
      for (auto type : split_bridge_words(value, '|'))
        if (type = base::ascii_trim(type); !type.empty()) trace.event_types.emplace_back(type);
    } else if (key == "trace" || key == "trace_id" || key == "trace_substring") {
      trace.trace_id_substring = std::string(value);
    } else if (key == "orchestrator") {
      if (auto id = types::AgentId::from_str(value)) trace.orchestrator_id = *id;
    }
  }
  return P{std::move(trace)};
}

KernelBridgeAdapter::KernelBridgeAdapter(std::shared_ptr<kernel::DuskwellKernel> kernel, types::ChannelsConfig channels,
                                         Clock::time_point started_at)
    : kernel_(std::move(kernel)), channels_(std::move(channels)), started_at_(started_at) {}

asio::awaitable<HandleResult<std::string>> KernelBridgeAdapter::send_message(types::AgentId agent, std::string text) {
  auto turn = co_await kernel_->send_message(agent, std::move(text));
  co_return reply_of(turn);
}

asio::awaitable<HandleResult<std::string>> KernelBridgeAdapter::send_message_with_blocks(
    types::AgentId agent, std::vector<types::ContentBlock> blocks) {
  std::string text;
  bool first = true;
  for (const auto& block : blocks) {
    const auto* t = block.get_if<types::ContentBlockAlternatives::Text>();
    if (!t) continue;
    if (!first) text += '\n';
    text += t->text;
    first = false;
  }
  if (text.empty()) text = "[Image]";
  std::shared_ptr<runtime::KernelHandle> handle;
  if (auto self = kernel_->self()) handle = self->kernel_handle();
  auto turn = co_await kernel_->send_message_with_handle_and_blocks(agent, std::move(text), std::move(handle),
                                                                    std::move(blocks), std::nullopt, std::nullopt,
                                                                    std::nullopt, std::nullopt, std::nullopt);
  co_return reply_of(turn);
}

asio::awaitable<HandleResult<std::optional<types::AgentId>>> KernelBridgeAdapter::find_agent_by_name(
    std::string name) {
  std::optional<types::AgentId> out;
  if (auto entry = kernel_->registry().find_by_name(name)) out = entry->id;
  co_return out;
}

asio::awaitable<HandleResult<KernelBridgeAdapter::AgentList>> KernelBridgeAdapter::list_agents() {
  AgentList out;
  for (const auto& entry : kernel_->registry().list()) out.emplace_back(entry.id, entry.name);
  co_return out;
}

asio::awaitable<HandleResult<types::AgentId>> KernelBridgeAdapter::spawn_agent_by_name(std::string name) {
  const fs::path path = kernel_->config().home_dir / "agents" / name / "agent.toml";
  // Only a plain folder name: "..", "." or a separator would reach outside agents/.
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                     name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
  std::error_code ec;
  if (!plain || !fs::exists(path, ec)) co_return std::unexpected(fmt::format("Manifest not found: {}", path.string()));
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) co_return std::unexpected(fmt::format("Failed to read manifest: {}", std::strerror(errno)));
  auto manifest = base::from_toml<types::AgentManifest>(text.str());
  if (!manifest) co_return std::unexpected(fmt::format("Invalid manifest TOML: {}", manifest.error().to_string()));
  auto spawned = kernel_->spawn_agent_with_parent(std::move(*manifest), std::nullopt);
  if (!spawned) co_return std::unexpected(fmt::format("Failed to spawn agent: {}", spawned.error().to_string()));
  co_return *spawned;
}

asio::awaitable<std::string> KernelBridgeAdapter::uptime_info() {
  const auto elapsed = Clock::now() - started_at_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  co_return uptime_text(secs < 0 ? 0 : static_cast<std::uint64_t>(secs), kernel_->registry().list().size());
}

asio::awaitable<std::string> KernelBridgeAdapter::list_models_text() {
  co_return kernel_->with_model_catalog([](const runtime::llm::ModelCatalog& catalog) {
    auto models = catalog.available_models();
    if (models.empty()) return std::string("No models available. Configure API keys to enable providers.");
    std::string out = fmt::format("Available models ({}):\n", models.size());
    std::map<std::string, std::vector<const types::ModelCatalogEntry*>> groups;
    for (const auto* m : models) groups[m->provider].push_back(m);
    for (const auto& [provider, list] : groups) {
      std::string title = provider;
      for (const auto& p : catalog.providers())
        if (p.id == provider) {
          title = p.display_name;
          break;
        }
      out += fmt::format("\n{}:\n", title);
      for (const auto* m : list) {
        std::string price = m->input_cost_per_m > 0
                                ? fmt::format(" (${:.2f}/${:.2f} per M)", m->input_cost_per_m, m->output_cost_per_m)
                                : std::string(" (free/local)");
        out += fmt::format("  {} — {}{}\n", m->id, m->display_name, price);
      }
    }
    return out;
  });
}

asio::awaitable<std::string> KernelBridgeAdapter::list_providers_text() {
  co_return kernel_->with_model_catalog([](const runtime::llm::ModelCatalog& catalog) {
    std::string out = "Providers:\n";
    for (const auto& p : catalog.providers()) {
      std::string_view status = p.auth_status == types::AuthStatus::Configured ? "configured"
                                : p.auth_status == types::AuthStatus::Missing  ? "not configured"
                                                                               : "local (no key needed)";
      out += fmt::format("  {} — {} [{}, {} model(s)]\n", p.id, p.display_name, status, p.model_count);
    }
    return out;
  });
}

asio::awaitable<HandleResult<std::string>> KernelBridgeAdapter::reset_session(types::AgentId agent) {
  auto reset = kernel_->reset_session(agent);
  if (!reset) co_return std::unexpected(reset.error().to_string());
  co_return std::string("Session reset. Chat history cleared.");
}

asio::awaitable<HandleResult<std::string>> KernelBridgeAdapter::compact_session(types::AgentId agent) {
  auto report = co_await kernel_->compact_agent_session(agent);
  if (!report) co_return std::unexpected(report.error().to_string());
  co_return std::move(*report);
}

asio::awaitable<HandleResult<std::string>> KernelBridgeAdapter::set_model(types::AgentId agent, std::string model) {
  if (model.empty()) {
    auto entry = kernel_->registry().get(agent);
    if (!entry) co_return std::unexpected(std::string("Agent not found"));
    co_return fmt::format("Current model: {} (provider: {})", entry->manifest.model.model,
                          entry->manifest.model.provider);
  }
  if (auto set = kernel_->set_agent_model(agent, std::move(model), std::nullopt); !set)
    co_return std::unexpected(set.error().to_string());
  auto entry = kernel_->registry().get(agent);
  if (!entry) co_return std::unexpected(std::string("Agent not found after model switch"));
  co_return fmt::format("Model switched to: {} (provider: {})", entry->manifest.model.model,
                        entry->manifest.model.provider);
}

asio::awaitable<HandleResult<std::string>> KernelBridgeAdapter::stop_run(types::AgentId agent) {
  auto stopped = kernel_->stop_agent_run(agent);
  if (!stopped) co_return std::unexpected(stopped.error().to_string());
  co_return std::string(*stopped ? "Run cancelled." : "No active run to cancel.");
}

asio::awaitable<HandleResult<std::string>> KernelBridgeAdapter::session_usage(types::AgentId agent) {
  auto usage = kernel_->session_usage_cost(agent);
  if (!usage) co_return std::unexpected(usage.error().to_string());
  std::string out = fmt::format("Session usage:\n  Input: ~{} tokens\n  Output: ~{} tokens\n  Total: ~{} tokens",
                                usage->input_tokens, usage->output_tokens, usage->input_tokens + usage->output_tokens);
  if (usage->cost_usd > 0) out += fmt::format("\n  Estimated cost: ${:.4f}", usage->cost_usd);
  co_return out;
}

asio::awaitable<HandleResult<std::string>> KernelBridgeAdapter::set_thinking(types::AgentId, bool on) {
  co_return fmt::format("Extended thinking {}. (This will take effect when supported by the model.)",
                        on ? "enabled" : "disabled");
}

namespace {
// The runtime kinds as the chat listing names them.
std::string_view skill_runtime_display(skills::SkillRuntime r) {
  switch (r) {
    case skills::SkillRuntime::Python:
      return "Python";
    case skills::SkillRuntime::Wasm:
      return "Wasm";
    case skills::SkillRuntime::Node:
      return "Node";
    case skills::SkillRuntime::Shell:
      return "Shell";
    case skills::SkillRuntime::Builtin:
      return "Builtin";
    case skills::SkillRuntime::PromptOnly:
      break;
  }
  return "PromptOnly";
}
}  // namespace

asio::awaitable<std::string> KernelBridgeAdapter::list_skills_text() {
  auto skills = kernel_->installed_skills();
  if (skills.empty())
    co_return std::string("No skills installed. Place skills in ~/.duskwell/skills/ or install from the marketplace.");
  std::string out = fmt::format("Installed skills ({}):\n", skills.size());
  for (const auto& s : skills)
    out += fmt::format("  {} — {} ({}, {} tool(s)){}\n", s.name, s.description, skill_runtime_display(s.manifest.runtime.type),
                       s.tools.size(), s.enabled ? "" : " [disabled]");
  co_return out;
}

asio::awaitable<std::string> KernelBridgeAdapter::list_hands_text() {
  auto& hands = *kernel_->services().hands;
  auto defs = hands.list_definitions();
  if (defs.empty()) co_return std::string("No hands available.");
  std::string out = fmt::format("Available hands ({}):\n", defs.size());
  for (const auto& d : defs) {
    auto checked = hands.check_requirements(d.id);
    const bool ready = checked && std::all_of(checked->begin(), checked->end(), [](const auto& r) { return r.second; });
    out += fmt::format("  {} {} — {} [{}]\n", d.icon, d.name, d.description, ready ? "Ready" : "Setup needed");
  }
  auto instances = hands.list_instances();
  if (!instances.empty()) {
    out += fmt::format("\nActive ({}):\n", instances.size());
    for (const auto& i : instances)
      out += fmt::format("  {} — {} ({})\n", i.agent_name, i.hand_id, i.status.display());
  }
  co_return out;
}

asio::awaitable<HandleResult<>> KernelBridgeAdapter::authorize_channel_user(std::string channel_key,
                                                                            std::string user_id, std::string action) {
  auto& auth = kernel_->auth();
  if (auth.user_count() == 0) {
    // Without users anyone may chat; what changes the system waits for an operator's users,
    // and a direct message needs someone the operator knows.
    if (action == "spawn" || action == "kill" || action == "install_skill" || action == "configure")
      co_return std::unexpected(
          fmt::format("Access denied: '{}' needs a configured user. Add users to config.toml first.", action));
    if (action == "dm_allowed") co_return std::unexpected(std::string(kUnrecognizedUser));
    co_return HandleResult<>{};
  }
  auto user = auth.identify(channel_key, user_id);
  if (!user) co_return std::unexpected(std::string(kUnrecognizedUser));
  if (auto allowed = auth.authorize(*user, auth_action(action)); !allowed)
    co_return std::unexpected(allowed.error().to_string());
  co_return HandleResult<>{};
}

asio::awaitable<std::optional<types::ChannelOverrides>> KernelBridgeAdapter::channel_overrides(
    std::string channel_key) {
  co_return overrides_for_key(channels_, channel_key);
}

asio::awaitable<void> KernelBridgeAdapter::record_delivery(types::AgentId agent, std::string channel_key,
                                                           std::string recipient, bool success,
                                                           std::optional<std::string> error,
                                                           std::optional<std::string> thread_id) {
  auto receipt = success ? kernel::DeliveryTracker::sent_receipt(channel_key, recipient)
                         : kernel::DeliveryTracker::failed_receipt(channel_key, recipient,
                                                                   error.value_or("Unknown error"));
  kernel_->services().deliveries->record(agent, std::move(receipt));
  if (!success) co_return;
  nlohmann::json last{{"channel", channel_key}, {"recipient", recipient}};
  if (thread_id) last["thread_id"] = *thread_id;
  (void)kernel_->memory()->structured().set(agent, "delivery.last_channel", last);
}

asio::awaitable<std::optional<std::string>> KernelBridgeAdapter::check_auto_reply(types::AgentId agent,
                                                                                  std::string text) {
  if (!kernel_->auto_reply_engine().should_reply(text, "bridge", agent)) co_return std::nullopt;
  auto turn = co_await kernel_->send_message(agent, std::move(text));
  if (!turn) {
    api_log()->warn("Auto-reply failed error={}", turn.error().to_string());
    co_return std::nullopt;
  }
  co_return turn->response;
}

asio::awaitable<std::string> KernelBridgeAdapter::list_workflows_text() {
  auto workflows = kernel_->workflow_engine().list_workflows();
  if (workflows.empty()) co_return std::string("No workflows defined.");
  std::string out = fmt::format("Workflows ({}):\n", workflows.size());
  for (const auto& w : workflows)
    out += fmt::format("  {} ({} step(s)){}\n", w.name, w.steps.size(),
                       w.description.empty() ? std::string() : " — " + w.description);
  co_return out;
}

asio::awaitable<std::string> KernelBridgeAdapter::run_workflow_text(std::string name, std::string input) {
  auto workflows = kernel_->workflow_engine().list_workflows();
  auto it = std::find_if(workflows.begin(), workflows.end(), [&](const auto& w) { return ascii_iequal(w.name, name); });
  if (it == workflows.end()) co_return fmt::format("Workflow '{}' not found. Use /workflows to list.", name);
  auto ran = co_await kernel_->run_workflow(it->id, std::move(input));
  if (!ran) co_return fmt::format("Workflow '{}' failed: {}", it->name, ran.error().to_string());
  co_return fmt::format("Workflow '{}' completed:\n{}", it->name, ran->output);
}

asio::awaitable<std::string> KernelBridgeAdapter::list_triggers_text() {
  auto triggers = kernel_->services().triggers->list_all_triggers();
  if (triggers.empty()) co_return std::string("No triggers configured.");
  std::string out = fmt::format("Triggers ({}):\n", triggers.size());
  for (const auto& t : triggers)
    out += fmt::format("  [{}] {} -> {} ({}) fires:{} [{}]\n", short_id(t.id.to_string()), agent_label(t.agent_id),
                       base::utf8::take_chars(t.prompt_template, 40), t.pattern.debug_text(), t.fire_count,
                       t.enabled ? "on" : "off");
  co_return out;
}

asio::awaitable<std::string> KernelBridgeAdapter::create_trigger_text(std::string agent_name, std::string pattern_text,
                                                                      std::string prompt) {
  auto agent = kernel_->registry().find_by_name(agent_name);
  if (!agent) co_return fmt::format("Agent '{}' not found.", agent_name);
  auto pattern = parse_chat_trigger_pattern(pattern_text);
  if (!pattern)
    co_return fmt::format(
        "Unknown pattern '{}'. Valid: lifecycle, spawned:<name>, terminated, system, system:<keyword>, memory, "
        "memory:<key>, match:<text>, all",
        pattern_text);
  auto id = kernel_->services().triggers->register_pattern(agent->id, std::move(*pattern), std::move(prompt), 0);
  if (!id) co_return std::string("Event triggers are not available in this build.");
  co_return fmt::format("Trigger created [{}] for agent '{}'.", short_id(id->to_string()), agent_name);
}

asio::awaitable<std::string> KernelBridgeAdapter::delete_trigger_text(std::string id_prefix) {
  auto& engine = *kernel_->services().triggers;
  std::vector<kernel::Trigger> matches;
  for (auto& t : engine.list_all_triggers())
    if (t.id.to_string().starts_with(id_prefix)) matches.push_back(std::move(t));
  if (matches.empty()) co_return fmt::format("No trigger found matching '{}'.", id_prefix);
  if (matches.size() > 1) co_return fmt::format("{} triggers match '{}'. Be more specific.", matches.size(), id_prefix);
  if (!engine.remove_trigger(matches.front().id)) co_return std::string("Failed to remove trigger.");
  co_return fmt::format("Trigger [{}] removed.", short_id(matches.front().id.to_string()));
}

asio::awaitable<std::string> KernelBridgeAdapter::list_schedules_text() {
  auto jobs = kernel_->services().cron->list_all_jobs();
  if (jobs.empty()) co_return std::string("No scheduled jobs.");
  std::string out = fmt::format("Cron jobs ({}):\n", jobs.size());
  for (const auto& job : jobs) {
    const std::string last = job.last_run ? utc_text(*job.last_run, "%m-%d %H:%M") : std::string("never");
    out += fmt::format("  [{}] {} — {} ({}) last:{} [{}]\n", short_id(job.id.to_string()), job.name,
                       schedule_text(job.schedule), agent_label(job.agent_id), last, job.enabled ? "on" : "off");
  }
  co_return out;
}

asio::awaitable<std::string> KernelBridgeAdapter::manage_schedule_text(std::string action,
                                                                       std::vector<std::string> rest) {
  if (action != "add" && action != "del" && action != "run")
    co_return std::string("Unknown schedule action. Use: add, del, run");
  auto& cron = *kernel_->services().cron;
  if (action == "add") {
    if (rest.size() < 7)
      co_return std::string("Usage: /schedule add <agent> <min> <hour> <dom> <month> <dow> <message>");
    auto agent = kernel_->registry().find_by_name(rest[0]);
    if (!agent) co_return fmt::format("Agent '{}' not found.", rest[0]);
    const std::string expr = fmt::format("{}", fmt::join(rest.begin() + 1, rest.begin() + 6, " "));
    const std::string message = fmt::format("{}", fmt::join(rest.begin() + 6, rest.end(), " "));
    types::CronJob job;
    job.id = types::CronJobId::generate();
    job.agent_id = agent->id;
    job.name = "chat-" + agent->name;
    job.enabled = true;
    job.schedule = types::CronSchedule(types::CronScheduleAlternatives::Cron{expr, std::nullopt});
    job.action = types::CronAction(types::CronActionAlternatives::AgentTurn{message, std::nullopt, std::nullopt});
    job.delivery = types::CronDelivery(types::CronDeliveryAlternatives::None{});
    job.created_at = base::Timestamp::now();
    auto added = cron.add_built_job(std::move(job), false);
    if (!added) co_return fmt::format("Failed to create job: {}", added.error());
    co_return fmt::format("Job [{}] created: '{}' -> {}: \"{}\"", short_id(added->to_string()), expr, rest[0], message);
  }
  if (rest.empty()) co_return fmt::format("Usage: /schedule {} <id-prefix>", action);
  const std::string& prefix = rest[0];
  std::vector<types::CronJob> matches;
  for (auto& job : cron.list_all_jobs())
    if (job.id.to_string().starts_with(prefix)) matches.push_back(std::move(job));
  if (matches.empty()) co_return fmt::format("No job found matching '{}'.", prefix);
  if (matches.size() > 1) co_return fmt::format("{} jobs match '{}'. Be more specific.", matches.size(), prefix);
  types::CronJob job = std::move(matches.front());
  const std::string id = short_id(job.id.to_string());
  if (action == "del") {
    auto removed = cron.remove_job_by_id(job.id);
    if (!removed) co_return fmt::format("Failed to remove job: {}", removed.error());
    co_return fmt::format("Job [{}] '{}' removed.", id, removed->name);
  }
  auto ran = co_await kernel::cron_run_job(*kernel_, std::move(job));
  if (!ran) co_return fmt::format("Failed to run job: {}", ran.error());
  co_return fmt::format("Job [{}] ran:\n{}", id, *ran);
}

std::string KernelBridgeAdapter::agent_label(const types::AgentId& agent) const {
  auto entry = kernel_->registry().get(agent);
  return entry ? entry->name : agent.to_string();
}

asio::awaitable<std::string> KernelBridgeAdapter::list_approvals_text() {
  auto pending = kernel_->approval_manager().list_pending();
  if (pending.empty()) co_return std::string("No pending approvals.");
  std::string out = fmt::format("Pending approvals ({}):\n", pending.size());
  const auto now = base::Timestamp::now().unix_nanos();
  for (const auto& r : pending) {
    const std::int64_t age = std::max<std::int64_t>(0, (now - r.requested_at.unix_nanos()) / 1'000'000'000);
    const std::string age_text = age < 60 ? fmt::format("{}s", age) : fmt::format("{}m", age / 60);
    out += fmt::format("  [{}] {} — {} ({}) age:{}\n", short_id(r.id.to_string()), r.agent_id, r.tool_name,
                       base::enum_to_string(r.risk_level), age_text);
    if (!r.action_summary.empty()) out += fmt::format("    {}\n", r.action_summary);
  }
  out += "\nUse /approve <id> or /reject <id>";
  co_return out;
}

asio::awaitable<std::string> KernelBridgeAdapter::resolve_approval_text(std::string id_prefix, bool approve) {
  auto& approvals = kernel_->approval_manager();
  std::vector<types::ApprovalRequest> matches;
  for (auto& r : approvals.list_pending())
    if (r.id.to_string().starts_with(id_prefix)) matches.push_back(std::move(r));
  if (matches.empty()) co_return fmt::format("No pending approval matching '{}'.", id_prefix);
  if (matches.size() > 1) co_return fmt::format("{} approvals match '{}'. Be more specific.", matches.size(), id_prefix);
  const auto& r = matches.front();
  auto resolved = approvals.resolve_with_scope(
      r.id, approve ? types::ApprovalDecision::Approved : types::ApprovalDecision::Denied, std::nullopt, std::nullopt,
      std::string("channel"));
  if (!resolved) co_return fmt::format("Failed to resolve approval: {}", resolved.error());
  co_return fmt::format("{} [{}] {} — {}", approve ? "Approved" : "Rejected", short_id(r.id.to_string()), r.tool_name,
                        r.agent_id);
}

asio::awaitable<std::string> KernelBridgeAdapter::budget_text() {
  auto s = kernel_->metering()->budget_status(kernel_->config().budget);
  auto limit = [](double l) { return l > 0 ? fmt::format("${:.2f}", l) : std::string("unlimited"); };
  auto pct = [](double l, double p) { return l > 0 ? fmt::format(" ({:.1f}%)", p * 100) : std::string(); };
  const double threshold = s.alert_threshold * 100;
  const std::uint64_t alert = threshold > 0 ? static_cast<std::uint64_t>(std::trunc(threshold)) : 0;
  co_return fmt::format(
      "Budget Status:\n\nHourly:  ${:.4f} / {}{}\nDaily:   ${:.4f} / {}{}\nMonthly: ${:.4f} / {}{}\n\nAlert "
      "threshold: {}%",
      s.hourly_spend, limit(s.hourly_limit), pct(s.hourly_limit, s.hourly_pct), s.daily_spend, limit(s.daily_limit),
      pct(s.daily_limit, s.daily_pct), s.monthly_spend, limit(s.monthly_limit), pct(s.monthly_limit, s.monthly_pct),
      alert);
}

asio::awaitable<std::string> KernelBridgeAdapter::peers_text() {
  if (!kernel_->config().network_enabled)
    co_return std::string("XWP peer network is disabled. Set network_enabled = true in config.toml.");
  // The peer node is not part of this build.
  co_return std::string("XWP peer node not started.");
}

asio::awaitable<std::string> KernelBridgeAdapter::a2a_agents_text() {
  auto agents = kernel_->services().a2a_agents->entries();
  if (agents.empty())
    co_return std::string("No external A2A agents discovered.\nUse the dashboard or API to discover agents.");
  std::string out = fmt::format("External A2A Agents ({}):\n", agents.size());
  for (const auto& [url, card] : agents) {
    out += fmt::format("  {} — {}\n", card.name, url);
    if (!card.description.empty()) out += fmt::format("    {}\n", base::utf8::truncate(card.description, 60));
  }
  co_return out;
}

}  // namespace kestovan::api
