#include "kestovan/types/orchestration.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

#include "kestovan/base/uuid.hpp"

namespace kestovan::types {
namespace {

using json = nlohmann::json;
using P = OrchestrationPattern;

std::string_view phase_word(MapReducePhase phase) { return phase == MapReducePhase::Map ? "map" : "reduce"; }

const std::string* string_at(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<AgentId> agent_id_at(const json& obj, const char* key) {
  const std::string* s = string_at(obj, key);
  if (!s) return std::nullopt;
  auto id = AgentId::from_str(*s);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

std::string OrchestrationPattern::description_for_prompt() const {
  struct Describe {
    std::string operator()(const AdHoc&) const { return "Ad-hoc delegation (no formal orchestration pattern)."; }
    std::string operator()(const Workflow& w) const {
      return "Workflow step " + std::to_string(w.step_index) + " (" + w.step_name + "); workflow id " +
             w.workflow_id.to_string() + ".";
    }
    std::string operator()(const MapReduce& m) const {
      std::string s = "Map-reduce job " + m.job_id + ", " + std::string(phase_word(m.phase)) + " phase";
      if (m.item_index) s += ", item " + std::to_string(*m.item_index);
      return s + ".";
    }
    std::string operator()(const Supervisor& s) const {
      return "Supervised task (" + s.task_type + ") under supervisor " + s.supervisor_id.to_string() + ".";
    }
    std::string operator()(const Delegation& d) const {
      return "Delegation for capability \"" + d.capability_required + "\" from delegator " +
             d.delegator_id.to_string() + ".";
    }
    std::string operator()(const Coordination& c) const {
      return "Coordinated task \"" + c.task_id + "\" under coordinator " + c.coordinator_id.to_string() + ".";
    }
  };
  return std::visit(Describe{}, value);
}

OrchestrationContext OrchestrationContext::new_root(AgentId orchestrator, OrchestrationPattern pattern,
                                                    std::optional<std::string> efficient_mode) {
  OrchestrationContext ctx;
  ctx.trace_id = base::Uuid::v4().to_string();
  ctx.orchestrator_id = orchestrator;
  ctx.call_chain = {orchestrator};
  ctx.depth = 0;
  ctx.pattern = std::move(pattern);
  ctx.efficient_mode = std::move(efficient_mode);
  ctx.created_at = base::Timestamp::now();
  return ctx;
}

OrchestrationContext OrchestrationContext::child(AgentId callee) const {
  OrchestrationContext c = *this;
  c.call_chain.push_back(callee);
  c.depth = depth + 1;
  return c;
}

void OrchestrationContext::merge_shared_vars(SharedVars vars) {
  for (auto& [key, val] : vars) shared_vars.insert_or_assign(key, std::move(val));
}

std::string OrchestrationContext::system_prompt_appendix(std::uint32_t max_depth) const {
  std::string out = "You are operating as part of a larger orchestration (trace_id=" + trace_id + ").\n";
  out += "- Orchestrator: " + orchestrator_id.to_string() + "\n";
  out += "- Your role: " + pattern.description_for_prompt() + "\n";
  out += "- Call depth: " + std::to_string(depth) + "/" + std::to_string(max_depth) + "\n";
  if (depth != 0 && call_chain.size() >= 2) {
    out += "- Parent agent: " + call_chain[call_chain.size() - 2].to_string() + "\n";
  }
  if (remaining_budget_ms) {
    out += "- Orchestration wall-clock budget remaining (approx.): " + std::to_string(*remaining_budget_ms) + " ms\n";
  }
  if (!shared_vars.empty()) {
    out += "- Shared variables: " + std::to_string(shared_vars.size()) +
           " entries (merge via orchestration tools as needed)\n";
  }
  return out;
}

std::optional<OrchestrationContext> orchestration_context_from_claimed_task(const json& task, const AgentId& claimer) {
  if (!task.is_object()) return std::nullopt;
  auto payload = task.find("payload");
  if (payload == task.end() || !payload->is_object()) return std::nullopt;
  auto orch = payload->find("orchestration");
  if (orch == payload->end() || !orch->is_object()) return std::nullopt;
  const std::string* trace_id = string_at(*orch, "trace_id");
  if (!trace_id) return std::nullopt;

  std::optional<AgentId> orchestrator = agent_id_at(*orch, "orchestrator_id");
  if (!orchestrator) orchestrator = agent_id_at(task, "created_by");

  OrchestrationContext ctx;
  if (orchestrator && *orchestrator != claimer) {
    OrchestrationContext root = OrchestrationContext::new_root(*orchestrator, P::AdHoc{}, std::nullopt);
    root.trace_id = *trace_id;
    ctx = root.child(claimer);
  } else {
    ctx = OrchestrationContext::new_root(claimer, P::AdHoc{}, std::nullopt);
    ctx.trace_id = *trace_id;
  }
  if (const auto* s = string_at(task, "id")) ctx.shared_vars["task_queue_task_id"] = *s;
  if (const auto* s = string_at(task, "title")) ctx.shared_vars["task_queue_title"] = *s;
  if (const auto* s = string_at(task, "description")) ctx.shared_vars["task_queue_description"] = *s;
  return ctx;
}

DelegateSelectionOptions DelegateSelectionOptions::from_tool_input(const json& input) {
  DelegateSelectionOptions opts;
  const json* src = &input;
  if (input.is_object()) {
    auto nested = input.find("delegate_options");
    if (nested != input.end() && nested->is_object()) src = &*nested;
  }
  if (!src->is_object()) return opts;
  if (const auto* pool = string_at(*src, "auto_spawn_pool")) opts.auto_spawn_pool = *pool;
  if (auto it = src->find("auto_spawn_threshold"); it != src->end() && it->is_number_unsigned()) {
    opts.auto_spawn_threshold = static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFFu);
  } else if (it != src->end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    opts.auto_spawn_threshold = static_cast<std::uint32_t>(it->get<std::int64_t>() & 0xFFFFFFFF);
  }
  if (auto it = src->find("semantic_ranking"); it != src->end() && it->is_boolean()) {
    opts.semantic_ranking = it->get<bool>();
  }
  return opts;
}

// The moves are declared noexcept in the header; they are only if every member's are.
using OrchestrationContextMembers =
    std::tuple<decltype(OrchestrationContext::orchestrator_id), decltype(OrchestrationContext::call_chain),
               decltype(OrchestrationContext::depth), decltype(OrchestrationContext::shared_vars),
               decltype(OrchestrationContext::pattern), decltype(OrchestrationContext::remaining_budget_ms),
               decltype(OrchestrationContext::trace_id), decltype(OrchestrationContext::created_at),
               decltype(OrchestrationContext::efficient_mode)>;
static_assert(std::is_nothrow_move_constructible_v<OrchestrationContextMembers> &&
              std::is_nothrow_move_assignable_v<OrchestrationContextMembers>);
OrchestrationContext::OrchestrationContext(const OrchestrationContext&) = default;
OrchestrationContext::OrchestrationContext(OrchestrationContext&&) noexcept = default;
OrchestrationContext& OrchestrationContext::operator=(const OrchestrationContext&) = default;
OrchestrationContext& OrchestrationContext::operator=(OrchestrationContext&&) noexcept = default;
OrchestrationContext::~OrchestrationContext() = default;
bool operator==(const OrchestrationContext&, const OrchestrationContext&) = default;

}  // namespace kestovan::types

namespace kestovan::base {

using kestovan::types::OrchestrationPattern;

DecodeStatus Codec<OrchestrationPattern>::read(const Value& v, OrchestrationPattern& out) {
  return read_tagged(v, out);
}

Value Codec<OrchestrationPattern>::write(const OrchestrationPattern& p, const WriteCtx& ctx) {
  return write_tagged(p, ctx);
}

}  // namespace kestovan::base

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::OrchestrationContext);
