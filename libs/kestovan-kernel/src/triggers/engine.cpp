#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/triggers.hpp"

namespace kestovan::kernel {

namespace {

using P = TriggerPattern;
using Life = types::LifecycleEventAlternatives;
using Sys = types::SystemEventAlternatives;

auto trigger_log() { return base::logger("kernel"); }

constexpr std::size_t kToolContentCut = 200;
constexpr std::size_t kPreviewCut = 500;

// `Name {field: value, ...}` in declaration order, texts quoted; the tag key is left out.
template <class Tagged>
std::string debug_rendering(const Tagged& tagged, std::string_view tag_key) {
  std::string out(tagged.name());
  nlohmann::ordered_json fields = nlohmann::ordered_json::parse(base::to_json(tagged), nullptr, false);
  std::vector<std::string> parts;
  if (fields.is_object())
    for (const auto& [key, value] : fields.items())
      if (key != tag_key) parts.push_back(key + ": " + value.dump());
  if (!parts.empty()) out += " {" + fmt::format("{}", fmt::join(parts, ", ")) + "}";
  return out;
}

std::string opt_or_dash(const std::optional<std::string>& v) { return v && !v->empty() ? *v : "—"; }
std::string kind_suffix(const std::optional<std::string>& kind) {
  return kind && !kind->empty() ? " (" + *kind + ")" : std::string();
}

std::string describe_system(const types::SystemEvent& e) {
  return std::visit(
      [&](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Sys::KernelStarted>)
          return "Kernel started";
        else if constexpr (std::is_same_v<T, Sys::KernelStopping>)
          return "Kernel stopping";
        else if constexpr (std::is_same_v<T, Sys::QuotaWarning>)
          return fmt::format("Quota warning: agent {}, {} at {:.1f}%", s.agent_id, s.resource, s.usage_percent);
        else if constexpr (std::is_same_v<T, Sys::HealthCheck>)
          return "Health check: " + s.status;
        else if constexpr (std::is_same_v<T, Sys::QuotaEnforced>)
          return fmt::format("Quota enforced: agent {}, spent ${:.4f} / ${:.4f}", s.agent_id, s.spent, s.limit);
        else if constexpr (std::is_same_v<T, Sys::ModelRouted>)
          return fmt::format("Model routed: agent {}, complexity={}, model={}", s.agent_id, s.complexity, s.model);
        else if constexpr (std::is_same_v<T, Sys::UserAction>)
          return fmt::format("User action: {} {} -> {}", s.user_id, s.action, s.result);
        else if constexpr (std::is_same_v<T, Sys::HealthCheckFailed>)
          return fmt::format("Health check failed: agent {}, unresponsive for {}s", s.agent_id, s.unresponsive_secs);
        else if constexpr (std::is_same_v<T, Sys::CronJobCompleted>)
          return fmt::format("Cron job completed{}: {} ({}) for agent {}: {}", kind_suffix(s.action_kind), s.job_name,
                             s.job_id, s.agent_id, s.output_preview);
        else if constexpr (std::is_same_v<T, Sys::CronJobFailed>)
          return fmt::format("Cron job failed{}: {} ({}) for agent {}: {}", kind_suffix(s.action_kind), s.job_name,
                             s.job_id, s.agent_id, s.error);
        else if constexpr (std::is_same_v<T, Sys::AgentActivity>)
          return s.detail ? fmt::format("Agent activity: {} ({})", s.phase, *s.detail) : "Agent activity: " + s.phase;
        else if constexpr (std::is_same_v<T, Sys::TrajectoryRecorded>)
          return fmt::format("Trajectory recorded: agent {}, traj={}, episode={}: {}", s.agent_id, s.trajectory_node_id,
                             opt_or_dash(s.episode_node_id), s.summary.value_or(""));
        else if constexpr (std::is_same_v<T, Sys::FailureLearned>)
          return fmt::format("Failure learned: agent {}, id={}, tool={}, source={}: {}", s.agent_id, s.failure_node_id,
                             opt_or_dash(s.tool_name), opt_or_dash(s.source), s.message_preview.value_or(""));
        else if constexpr (std::is_same_v<T, Sys::ApprovalPending>)
          return fmt::format("Approval pending: {} for agent {} ({}): {}", s.tool_name, s.agent_id,
                             s.request_id.to_string(), s.action_summary);
        else if constexpr (std::is_same_v<T, Sys::GraphMemoryWrite>) {
          std::string out = fmt::format("Graph memory write: agent {}, kind={}", s.agent_id, s.kind);
          if (s.provenance && s.provenance->summary) out += " — " + *s.provenance->summary;
          return out;
        } else if constexpr (std::is_same_v<T, Sys::ImprovementProposalAdopted>)
          return fmt::format("Improvement proposal adopted: agent {}, proposal={}, graph={}, kind={}", s.agent_id,
                             s.proposal_id.to_string(), s.graph_node_id, s.kind.empty() ? "—" : s.kind);
        else if constexpr (std::is_same_v<T, Sys::WorkflowRunFinished>)
          return fmt::format("Workflow {} run {} {}: {}", s.workflow_name, s.run_id, s.ok ? "completed" : "failed",
                             s.summary);
        else
          return fmt::format("Agent '{}' ({}) replied: {}", s.agent_name, s.agent_id, s.message_preview);
      },
      e.value);
}

std::string describe_lifecycle(const types::LifecycleEvent& e) {
  return std::visit(
      [](const auto& l) -> std::string {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, Life::Spawned>)
          return fmt::format("Agent '{}' (id: {}) was spawned", l.name, l.agent_id);
        else if constexpr (std::is_same_v<T, Life::Started>)
          return fmt::format("Agent {} started", l.agent_id);
        else if constexpr (std::is_same_v<T, Life::Suspended>)
          return fmt::format("Agent {} suspended", l.agent_id);
        else if constexpr (std::is_same_v<T, Life::Resumed>)
          return fmt::format("Agent {} resumed", l.agent_id);
        else if constexpr (std::is_same_v<T, Life::Terminated>)
          return fmt::format("Agent {} terminated: {}", l.agent_id, l.reason);
        else
          return fmt::format("Agent {} crashed: {}", l.agent_id, l.error);
      },
      e.value);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool lower_contains(std::string_view hay, std::string_view needle) {
  return contains(base::utf8::to_lower(hay), base::utf8::to_lower(needle));
}

types::OrchestrationContext wake_context(const Trigger& t, const types::Event& event, std::string_view description,
                                         std::optional<std::uint64_t> default_budget_ms) {
  auto ctx = types::OrchestrationContext::new_root(
      t.agent_id, types::OrchestrationPattern(types::OrchestrationPatternAlternatives::AdHoc{}), std::nullopt);
  if (const auto* trace = std::get_if<types::OrchestrationTraceEvent>(&event.payload.value)) {
    ctx.trace_id = trace->trace_id;
    ctx.orchestrator_id = trace->orchestrator_id;
    ctx.call_chain = {trace->orchestrator_id, t.agent_id};
    ctx.depth = 1;
    ctx.shared_vars = trace->metadata;
    ctx.shared_vars["trigger_source_agent"] = trace->agent_id.to_string();
    ctx.shared_vars["trigger_event_type"] = std::string(trace->event_type.type_name());
  } else {
    ctx.trace_id = "trigger-wake-" + t.id.to_string();
    ctx.shared_vars["trigger_id"] = t.id.to_string();
    ctx.shared_vars["trigger_pattern"] = std::string(t.pattern.kind());
    ctx.shared_vars["trigger_event_preview"] = std::string(base::utf8::truncate(description, kPreviewCut));
  }
  if (!ctx.remaining_budget_ms) ctx.remaining_budget_ms = default_budget_ms;
  return ctx;
}

std::string render(std::string_view tmpl, std::string_view description) {
  constexpr std::string_view kPlaceholder = "{{event}}";
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = tmpl.find(kPlaceholder, at)) != std::string_view::npos; at = hit + kPlaceholder.size()) {
    out.append(tmpl.substr(at, hit - at));
    out.append(description);
  }
  out.append(tmpl.substr(at));
  return out;
}

constexpr std::string_view kKindNames[] = {"lifecycle",      "agent_spawned",      "agent_terminated",   "system",
                                           "system_keyword", "memory_update",      "memory_key_pattern", "all",
                                           "content_match",  "orchestration_trace"};

// The single text field of the kinds that have one.
std::expected<std::string, std::string> text_field(const nlohmann::json& body, const char* kind, const char* name) {
  if (!body.is_object() || !body.contains(name) || !body[name].is_string())
    return std::unexpected(fmt::format("{}: missing field `{}`", kind, name));
  return body[name].get<std::string>();
}

}  // namespace

std::string_view TriggerPattern::kind() const { return kKindNames[value.index()]; }

nlohmann::json TriggerPattern::to_json() const {
  const std::string kind_name(kind());
  return std::visit(
      [&](const auto& p) -> nlohmann::json {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, AgentSpawned>)
          return {{kind_name, {{"name_pattern", p.name_pattern}}}};
        else if constexpr (std::is_same_v<T, SystemKeyword>)
          return {{kind_name, {{"keyword", p.keyword}}}};
        else if constexpr (std::is_same_v<T, MemoryKeyPattern>)
          return {{kind_name, {{"key_pattern", p.key_pattern}}}};
        else if constexpr (std::is_same_v<T, ContentMatch>)
          return {{kind_name, {{"substring", p.substring}}}};
        else if constexpr (std::is_same_v<T, OrchestrationTrace>) {
          nlohmann::json body = {
              {"event_types", p.event_types}, {"trace_id_substring", nullptr}, {"orchestrator_id", nullptr}};
          if (p.trace_id_substring) body["trace_id_substring"] = *p.trace_id_substring;
          if (p.orchestrator_id) body["orchestrator_id"] = p.orchestrator_id->to_string();
          return {{kind_name, std::move(body)}};
        } else
          return kind_name;
      },
      value);
}

std::string TriggerPattern::debug_text() const {
  static constexpr std::string_view kVariantNames[] = {
      "Lifecycle", "AgentSpawned", "AgentTerminated", "System",       "SystemKeyword",
      "MemoryUpdate", "MemoryKeyPattern", "All", "ContentMatch", "OrchestrationTrace"};
  std::string out(kVariantNames[value.index()]);
  auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, AgentSpawned>)
          out += " {name_pattern: " + quoted(p.name_pattern) + "}";
        else if constexpr (std::is_same_v<T, SystemKeyword>)
          out += " {keyword: " + quoted(p.keyword) + "}";
        else if constexpr (std::is_same_v<T, MemoryKeyPattern>)
          out += " {key_pattern: " + quoted(p.key_pattern) + "}";
        else if constexpr (std::is_same_v<T, ContentMatch>)
          out += " {substring: " + quoted(p.substring) + "}";
        else if constexpr (std::is_same_v<T, OrchestrationTrace>)
          out += fmt::format(" {{event_types: {}, trace_id_substring: {}, orchestrator_id: {}}}",
                             nlohmann::json(p.event_types).dump(),
                             p.trace_id_substring ? quoted(*p.trace_id_substring) : std::string("null"),
                             p.orchestrator_id ? quoted(p.orchestrator_id->to_string()) : std::string("null"));
      },
      value);
  return out;
}

std::expected<TriggerPattern, std::string> TriggerPattern::from_json(const nlohmann::json& j) {
  if (j.is_string()) {
    const std::string name = j.get<std::string>();
    if (name == "lifecycle") return TriggerPattern{Lifecycle{}};
    if (name == "agent_terminated") return TriggerPattern{AgentTerminated{}};
    if (name == "system") return TriggerPattern{System{}};
    if (name == "memory_update") return TriggerPattern{MemoryUpdate{}};
    if (name == "all") return TriggerPattern{All{}};
    return std::unexpected(fmt::format("unknown trigger pattern `{}`", name));
  }
  if (!j.is_object() || j.size() != 1)
    return std::unexpected(std::string("a trigger pattern is a string or an object with one key"));
  const std::string name = j.begin().key();
  const nlohmann::json& body = j.begin().value();
  // A variant without fields may also come as {"all": null}.
  if (body.is_null() && (name == "lifecycle" || name == "agent_terminated" || name == "system" ||
                         name == "memory_update" || name == "all"))
    return from_json(nlohmann::json(name));
  if (name == "agent_spawned") {
    auto t = text_field(body, "agent_spawned", "name_pattern");
    if (!t) return std::unexpected(t.error());
    return TriggerPattern{AgentSpawned{std::move(*t)}};
  }
  if (name == "system_keyword") {
    auto t = text_field(body, "system_keyword", "keyword");
    if (!t) return std::unexpected(t.error());
    return TriggerPattern{SystemKeyword{std::move(*t)}};
  }
  if (name == "memory_key_pattern") {
    auto t = text_field(body, "memory_key_pattern", "key_pattern");
    if (!t) return std::unexpected(t.error());
    return TriggerPattern{MemoryKeyPattern{std::move(*t)}};
  }
  if (name == "content_match") {
    auto t = text_field(body, "content_match", "substring");
    if (!t) return std::unexpected(t.error());
    return TriggerPattern{ContentMatch{std::move(*t)}};
  }
  if (name == "orchestration_trace") {
    if (!body.is_object() || !body.contains("event_types") || !body["event_types"].is_array())
      return std::unexpected(std::string("orchestration_trace: missing field `event_types`"));
    OrchestrationTrace p;
    for (const auto& t : body["event_types"]) {
      if (!t.is_string()) return std::unexpected(std::string("orchestration_trace: event_types must be strings"));
      p.event_types.push_back(t.get<std::string>());
    }
    if (auto it = body.find("trace_id_substring"); it != body.end() && !it->is_null()) {
      if (!it->is_string())
        return std::unexpected(std::string("orchestration_trace: trace_id_substring must be a string"));
      p.trace_id_substring = it->get<std::string>();
    }
    if (auto it = body.find("orchestrator_id"); it != body.end() && !it->is_null()) {
      auto id = it->is_string()
                    ? types::AgentId::from_str(it->get<std::string>())
                    : std::expected<types::AgentId, std::string>(std::unexpected(std::string("not a string")));
      if (!id) return std::unexpected("orchestration_trace: orchestrator_id: " + id.error());
      p.orchestrator_id = *id;
    }
    return TriggerPattern{std::move(p)};
  }
  return std::unexpected(fmt::format("unknown trigger pattern `{}`", name));
}

std::optional<TriggerPattern> TriggerPattern::parse_condition(std::string_view condition) {
  const std::string_view text = base::utf8::trim(condition);
  if (base::utf8::to_lower(text) == "all") return TriggerPattern{All{}};
  if (text.size() >= 6 && text.starts_with("event:")) {
    const std::string rest = base::utf8::to_lower(base::utf8::trim(text.substr(6)));
    if (rest == "system") return TriggerPattern{System{}};
    if (rest == "lifecycle") return TriggerPattern{Lifecycle{}};
    if (rest == "agent_spawned") return TriggerPattern{AgentSpawned{"*"}};
    if (rest == "memory_update") return TriggerPattern{MemoryUpdate{}};
    if (rest == "agent_terminated") return TriggerPattern{AgentTerminated{}};
    trigger_log()->warn("Unknown event condition: {} condition={}", rest, text);
    return std::nullopt;
  }
  if (text.size() >= 7 && text.starts_with("memory:"))
    return TriggerPattern{MemoryKeyPattern{std::string(base::utf8::trim(text.substr(7)))}};
  trigger_log()->warn("Unrecognized proactive condition format condition={}", text);
  return std::nullopt;
}

nlohmann::json Trigger::to_json() const {
  return {{"id", id.to_string()},         {"agent_id", agent_id.to_string()},
          {"pattern", pattern.to_json()}, {"prompt_template", prompt_template},
          {"enabled", enabled},           {"fire_count", fire_count},
          {"max_fires", max_fires},       {"created_at", created_at.to_rfc3339()}};
}

std::expected<Trigger, std::string> Trigger::from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(std::string("a trigger is an object"));
  Trigger t;
  try {
    auto id = base::Uuid::parse(j.at("id").get<std::string>());
    auto agent = types::AgentId::from_str(j.at("agent_id").get<std::string>());
    auto pattern = TriggerPattern::from_json(j.at("pattern"));
    auto created = base::Timestamp::parse_rfc3339(j.at("created_at").get<std::string>());
    if (!id || !agent || !pattern || !created) return std::unexpected(std::string("a trigger field does not read"));
    t.id = *id;
    t.agent_id = *agent;
    t.pattern = std::move(*pattern);
    t.prompt_template = j.at("prompt_template").get<std::string>();
    t.enabled = j.at("enabled").get<bool>();
    t.fire_count = j.at("fire_count").get<std::uint64_t>();
    t.max_fires = j.at("max_fires").get<std::uint64_t>();
    t.created_at = *created;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return t;
}

std::string describe_event(const types::Event& event) {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, types::AgentMessage>)
          return fmt::format("Message from {}: {}", types::display_name(p.role), p.content);
        else if constexpr (std::is_same_v<T, types::ToolOutput>)
          return fmt::format("Tool '{}' {} ({}ms): {}", p.tool_id, p.success ? "succeeded" : "failed",
                             p.execution_time_ms, base::utf8::truncate(p.content, kToolContentCut));
        else if constexpr (std::is_same_v<T, types::MemoryDelta>)
          return fmt::format("Memory {} on key '{}' for agent {}", types::display_name(p.operation), p.key, p.agent_id);
        else if constexpr (std::is_same_v<T, types::LifecycleEvent>)
          return describe_lifecycle(p);
        else if constexpr (std::is_same_v<T, types::NetworkEvent>)
          return "Network event: " + debug_rendering(p, "event");
        else if constexpr (std::is_same_v<T, types::SystemEvent>)
          return describe_system(p);
        else if constexpr (std::is_same_v<T, types::OrchestrationTraceEvent>)
          return fmt::format("Orchestration trace {} — {}", p.trace_id, p.event_type.debug_string());
        else if constexpr (std::is_same_v<T, types::MissionEventData>) {
          auto json = base::to_json_value(p.json);
          return "Mission event: " + (json ? json->dump() : std::string("{}"));
        } else
          return fmt::format("Custom event ({} bytes)", p.size());
      },
      event.payload.value);
}

bool pattern_matches(const TriggerPattern& pattern, const types::Event& event, std::string_view description) {
  const auto& payload = event.payload.value;
  const auto* life = std::get_if<types::LifecycleEvent>(&payload);
  const auto* sys = std::get_if<types::SystemEvent>(&payload);
  const auto* mem = std::get_if<types::MemoryDelta>(&payload);
  return std::visit(
      [&](const auto& p) -> bool {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, P::Lifecycle>)
          return life != nullptr;
        else if constexpr (std::is_same_v<T, P::AgentSpawned>) {
          const auto* s = life ? std::get_if<Life::Spawned>(&life->value) : nullptr;
          return s && (p.name_pattern == "*" || contains(s->name, p.name_pattern));
        } else if constexpr (std::is_same_v<T, P::AgentTerminated>)
          return life && (std::holds_alternative<Life::Terminated>(life->value) ||
                          std::holds_alternative<Life::Crashed>(life->value));
        else if constexpr (std::is_same_v<T, P::System>)
          return sys != nullptr;
        else if constexpr (std::is_same_v<T, P::SystemKeyword>)
          return sys && lower_contains(debug_rendering(*sys, "event"), p.keyword);
        else if constexpr (std::is_same_v<T, P::MemoryUpdate>)
          return mem != nullptr;
        else if constexpr (std::is_same_v<T, P::MemoryKeyPattern>)
          return mem && (p.key_pattern == "*" || contains(mem->key, p.key_pattern));
        else if constexpr (std::is_same_v<T, P::All>)
          return true;
        else if constexpr (std::is_same_v<T, P::ContentMatch>)
          return lower_contains(description, p.substring);
        else {
          const auto* trace = std::get_if<types::OrchestrationTraceEvent>(&payload);
          if (!trace) return false;
          if (p.orchestrator_id && *p.orchestrator_id != trace->orchestrator_id) return false;
          if (p.trace_id_substring && !p.trace_id_substring->empty() &&
              !contains(trace->trace_id, *p.trace_id_substring))
            return false;
          return p.event_types.empty() || std::find(p.event_types.begin(), p.event_types.end(),
                                                    trace->event_type.type_name()) != p.event_types.end();
        }
      },
      pattern.value);
}

// ---- the engine ----------------------------------------------------------------------------

// A kernel without an engine lists nothing and registers nothing.
std::vector<Trigger> TriggerEngine::list_all_triggers() const { return {}; }
std::optional<base::Uuid> TriggerEngine::register_pattern(const types::AgentId&, TriggerPattern, std::string,
                                                          std::uint64_t) {
  return std::nullopt;
}
bool TriggerEngine::remove_trigger(const base::Uuid&) { return false; }

base::Uuid LiveTriggerEngine::register_trigger(const types::AgentId& agent, TriggerPattern pattern,
                                               std::string prompt_template, std::uint64_t max_fires) {
  Trigger t{base::Uuid::v4(),      agent, std::move(pattern), std::move(prompt_template), true, 0, max_fires,
            base::Timestamp::now()};
  const base::Uuid id = t.id;
  {
    std::unique_lock lock(mutex_);
    triggers_.emplace(id, std::move(t));
    order_.push_back(id);
    agent_triggers_[agent].push_back(id);
  }
  trigger_log()->info("Trigger registered trigger_id={} agent_id={}", id.to_string(), agent);
  return id;
}

bool LiveTriggerEngine::remove(const base::Uuid& id) {
  std::unique_lock lock(mutex_);
  auto it = triggers_.find(id);
  if (it == triggers_.end()) return false;
  auto& list = agent_triggers_[it->second.agent_id];
  std::erase(list, id);
  std::erase(order_, id);
  triggers_.erase(it);
  return true;
}

bool LiveTriggerEngine::set_enabled(const base::Uuid& id, bool enabled) {
  std::unique_lock lock(mutex_);
  auto it = triggers_.find(id);
  if (it == triggers_.end()) return false;
  it->second.enabled = enabled;
  return true;
}

std::vector<Trigger> LiveTriggerEngine::list_agent_triggers(const types::AgentId& agent) const {
  std::shared_lock lock(mutex_);
  std::vector<Trigger> out;
  auto it = agent_triggers_.find(agent);
  if (it == agent_triggers_.end()) return out;
  for (const auto& id : it->second)
    if (auto t = triggers_.find(id); t != triggers_.end()) out.push_back(t->second);
  return out;
}

std::vector<Trigger> LiveTriggerEngine::list_all() const {
  std::shared_lock lock(mutex_);
  std::vector<Trigger> out;
  for (const auto& id : order_) out.push_back(triggers_.at(id));
  return out;
}

void LiveTriggerEngine::wake_begins(const types::AgentId& agent, std::int64_t level) {
  std::lock_guard lock(wakes_mutex_);
  wakes_[agent].insert(level);
}

void LiveTriggerEngine::wake_ends(const types::AgentId& agent, std::int64_t level) {
  std::lock_guard lock(wakes_mutex_);
  auto it = wakes_.find(agent);
  if (it == wakes_.end()) return;
  if (auto at = it->second.find(level); at != it->second.end()) it->second.erase(at);
  if (it->second.empty()) wakes_.erase(it);
}

bool LiveTriggerEngine::take_dispatch_slot() {
  std::size_t now = in_flight_.load();
  do {
    if (now >= kMaxDispatchesInFlight) return false;
  } while (!in_flight_.compare_exchange_weak(now, now + 1));
  return true;
}

void LiveTriggerEngine::release_dispatch_slot() { in_flight_.fetch_sub(1); }

std::vector<TriggerDispatch> LiveTriggerEngine::evaluate(const types::Event& event,
                                                         std::optional<std::uint64_t> default_budget_ms) {
  const std::string description = describe_event(event);
  std::int64_t level = 1;
  {
    std::lock_guard lock(wakes_mutex_);
    if (auto it = wakes_.find(event.source); it != wakes_.end() && !it->second.empty())
      level = *it->second.rbegin() + 1;
  }
  std::vector<TriggerDispatch> out;
  if (level > kMaxWakeLevel) {
    trigger_log()->debug("Trigger wake chain stopped agent={} level={}", event.source, level);
    return out;
  }
  std::unique_lock lock(mutex_);
  for (const auto& id : order_) {
    Trigger& t = triggers_.at(id);
    if (!t.enabled) continue;
    if (t.max_fires != 0 && t.fire_count >= t.max_fires) {
      t.enabled = false;
      continue;
    }
    if (!pattern_matches(t.pattern, event, description)) continue;
    auto ctx = wake_context(t, event, description, default_budget_ms);
    ctx.shared_vars["trigger_wake_level"] = level;
    out.push_back({t.agent_id, render(t.prompt_template, description), std::move(ctx)});
    ++t.fire_count;
    trigger_log()->debug("Trigger fired trigger_id={} agent_id={} fire_count={}", id.to_string(), t.agent_id,
                         t.fire_count);
  }
  return out;
}

bool LiveTriggerEngine::register_condition(const types::AgentId& agent, std::string_view condition,
                                           std::string prompt) {
  auto pattern = TriggerPattern::parse_condition(condition);
  if (!pattern) return false;
  register_trigger(agent, std::move(*pattern), std::move(prompt), 0);
  return true;
}

std::vector<Trigger> LiveTriggerEngine::take(const types::AgentId& agent) {
  std::vector<Trigger> out;
  std::unique_lock lock(mutex_);
  auto it = agent_triggers_.find(agent);
  if (it == agent_triggers_.end()) return out;
  for (const auto& id : it->second) {
    if (auto t = triggers_.find(id); t != triggers_.end()) {
      out.push_back(std::move(t->second));
      triggers_.erase(t);
      std::erase(order_, id);
    }
  }
  agent_triggers_.erase(it);
  return out;
}

std::size_t LiveTriggerEngine::remove_agent_triggers(const types::AgentId& agent) { return take(agent).size(); }

std::vector<nlohmann::json> LiveTriggerEngine::take_agent_triggers(const types::AgentId& agent) {
  std::vector<nlohmann::json> out;
  for (const auto& t : take(agent)) out.push_back(t.to_json());
  if (!out.empty())
    trigger_log()->info("Took triggers for agent (pending reassignment) agent={} count={}", agent, out.size());
  return out;
}

std::size_t LiveTriggerEngine::restore(const types::AgentId& agent, std::vector<Trigger> triggers) {
  const std::size_t n = triggers.size();
  std::unique_lock lock(mutex_);
  for (auto& t : triggers) {
    t.id = base::Uuid::v4();
    t.agent_id = agent;
    const base::Uuid id = t.id;
    triggers_.emplace(id, std::move(t));
    order_.push_back(id);
    agent_triggers_[agent].push_back(id);
  }
  return n;
}

std::size_t LiveTriggerEngine::restore_triggers(const types::AgentId& agent, std::vector<nlohmann::json> triggers) {
  std::vector<Trigger> read;
  for (const auto& j : triggers)
    if (auto t = Trigger::from_json(j)) read.push_back(std::move(*t));
  const std::size_t n = restore(agent, std::move(read));
  if (n > 0) trigger_log()->info("Restored triggers under new agent agent={} count={}", agent, n);
  return n;
}

std::size_t LiveTriggerEngine::reassign_agent_triggers(const types::AgentId& from, const types::AgentId& to) {
  std::size_t n = 0;
  {
    std::unique_lock lock(mutex_);
    auto it = agent_triggers_.find(from);
    if (it == agent_triggers_.end()) return 0;
    std::vector<base::Uuid> ids = std::move(it->second);
    agent_triggers_.erase(it);
    n = ids.size();
    for (const auto& id : ids)
      if (auto t = triggers_.find(id); t != triggers_.end()) t->second.agent_id = to;
    auto& target = agent_triggers_[to];
    target.insert(target.end(), ids.begin(), ids.end());
  }
  if (n > 0) trigger_log()->info("Reassigned triggers to new agent old_agent={} new_agent={} count={}", from, to, n);
  return n;
}

}  // namespace kestovan::kernel
