#pragma once
// The context an orchestrating agent hands to the agents it calls: trace id, root
// orchestrator, call chain, depth, shared variables, call pattern and remaining budget.
// It travels on a chat message and is stored with it in the MessagePack named form.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestovan/base/record.hpp"
#include "kestovan/base/tagged.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::types {

struct OrchestrationWorkflowIdTag {
  static constexpr std::string_view kName = "OrchestrationWorkflowId";
};
// Names a workflow; distinct from AgentId so the two are never mixed up.
using OrchestrationWorkflowId = BasicId<OrchestrationWorkflowIdTag>;

enum class MapReducePhase : std::uint8_t { Map, Reduce };

}  // namespace kestovan::types

template <>
struct kestovan::base::EnumNames<kestovan::types::MapReducePhase> {
  using E = kestovan::types::MapReducePhase;
  static constexpr std::array<EnumName<E>, 2> names = {{{E::Map, "Map"}, {E::Reduce, "Reduce"}}};
};

namespace kestovan::types {

// The alternatives of OrchestrationPattern.
struct OrchestrationPatternAlternatives {
  struct AdHoc {
    friend bool operator==(const AdHoc&, const AdHoc&) = default;
  };
  struct Workflow {
    OrchestrationWorkflowId workflow_id;
    std::uint64_t step_index = 0;
    std::string step_name;
    static constexpr std::string_view record_name = "Workflow";
    static constexpr auto fields = base::record_fields(base::field("workflow_id", &Workflow::workflow_id).required(),
                                                       base::field("step_index", &Workflow::step_index).required(),
                                                       base::field("step_name", &Workflow::step_name).required());
    friend bool operator==(const Workflow&, const Workflow&) = default;
  };
  struct MapReduce {
    std::string job_id;
    MapReducePhase phase = MapReducePhase::Map;
    std::optional<std::uint64_t> item_index;
    static constexpr std::string_view record_name = "MapReduce";
    static constexpr auto fields = base::record_fields(base::field("job_id", &MapReduce::job_id).required(),
                                                       base::field("phase", &MapReduce::phase).required(),
                                                       base::field("item_index", &MapReduce::item_index));
    friend bool operator==(const MapReduce&, const MapReduce&) = default;
  };
  struct Supervisor {
    AgentId supervisor_id;
    std::string task_type;
    static constexpr std::string_view record_name = "Supervisor";
    static constexpr auto fields =
        base::record_fields(base::field("supervisor_id", &Supervisor::supervisor_id).required(),
                            base::field("task_type", &Supervisor::task_type).required());
    friend bool operator==(const Supervisor&, const Supervisor&) = default;
  };
  struct Delegation {
    AgentId delegator_id;
    std::string capability_required;
    static constexpr std::string_view record_name = "Delegation";
    static constexpr auto fields =
        base::record_fields(base::field("delegator_id", &Delegation::delegator_id).required(),
                            base::field("capability_required", &Delegation::capability_required).required());
    friend bool operator==(const Delegation&, const Delegation&) = default;
  };
  struct Coordination {
    AgentId coordinator_id;
    std::string task_id;
    static constexpr std::string_view record_name = "Coordination";
    static constexpr auto fields =
        base::record_fields(base::field("coordinator_id", &Coordination::coordinator_id).required(),
                            base::field("task_id", &Coordination::task_id).required());
    friend bool operator==(const Coordination&, const Coordination&) = default;
  };

  using Variant = std::variant<AdHoc, Workflow, MapReduce, Supervisor, Delegation, Coordination>;
};

// How an agent was called. Serialised externally tagged by variant name: "AdHoc" as a
// plain string, every other variant as {"<Name>": {fields...}}.
struct OrchestrationPattern : base::TaggedVariant<OrchestrationPattern, OrchestrationPatternAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged =
      base::externally_tagged<Variant>("AdHoc", "Workflow", "MapReduce", "Supervisor", "Delegation", "Coordination")
          .named("OrchestrationPattern");

  // The variant's name: "AdHoc", "Workflow", ...
  std::string_view name() const { return tag(); }
  // One sentence naming the pattern and its identifiers, for the system-prompt appendix.
  std::string description_for_prompt() const;
};

using SharedVars = std::map<std::string, nlohmann::json>;

struct OrchestrationContext {
  AgentId orchestrator_id;
  std::vector<AgentId> call_chain;
  std::uint32_t depth = 0;
  SharedVars shared_vars;
  OrchestrationPattern pattern;
  std::optional<std::uint64_t> remaining_budget_ms;
  std::string trace_id;
  base::Timestamp created_at;
  std::optional<std::string> efficient_mode;

  // Declared here and defaulted in the .cpp: the member-wise copies, moves and destructor
  // of this many fields are compiled once instead of in every file that passes one around.
  // The default constructor stays defaulted here, so `T{}` still zero-fills what has no
  // initialiser.
  OrchestrationContext() = default;
  OrchestrationContext(const OrchestrationContext&);
  OrchestrationContext(OrchestrationContext&&) noexcept;
  OrchestrationContext& operator=(const OrchestrationContext&);
  OrchestrationContext& operator=(OrchestrationContext&&) noexcept;
  ~OrchestrationContext();
  friend bool operator==(const OrchestrationContext&, const OrchestrationContext&);

  static constexpr std::string_view record_name = "OrchestrationContext";
  static constexpr auto fields =
      base::record_fields(base::field("orchestrator_id", &OrchestrationContext::orchestrator_id).required(),
                          base::field("call_chain", &OrchestrationContext::call_chain).required(),
                          base::field("depth", &OrchestrationContext::depth).required(),
                          base::field("shared_vars", &OrchestrationContext::shared_vars).required(),
                          base::field("pattern", &OrchestrationContext::pattern).required(),
                          base::field("remaining_budget_ms", &OrchestrationContext::remaining_budget_ms),
                          base::field("trace_id", &OrchestrationContext::trace_id).required(),
                          base::field("created_at", &OrchestrationContext::created_at).required(),
                          base::field("efficient_mode", &OrchestrationContext::efficient_mode));

  // A fresh root: new random trace id, chain [orchestrator], depth 0, created now.
  static OrchestrationContext new_root(AgentId orchestrator, OrchestrationPattern pattern,
                                       std::optional<std::string> efficient_mode);
  // The context for the agent this holder calls: the callee appended, depth + 1,
  // everything else inherited.
  OrchestrationContext child(AgentId callee) const;
  // Sets every given key, overwriting existing ones.
  void merge_shared_vars(SharedVars vars);
  // The text appended to a called agent's system prompt.
  std::string system_prompt_appendix(std::uint32_t max_depth) const;
};

// The context under which `claimer` works on a task it claimed from the task queue;
// absent when the task carries no orchestration (payload.orchestration.trace_id).
std::optional<OrchestrationContext> orchestration_context_from_claimed_task(const nlohmann::json& task,
                                                                            const AgentId& claimer);

// Options of a delegation request.
struct DelegateSelectionOptions {
  std::optional<std::string> auto_spawn_pool;
  std::uint32_t auto_spawn_threshold = 1;
  bool semantic_ranking = true;

  // Reads the delegate tool's input: the object under "delegate_options" when there is
  // one, otherwise the same keys at the top level.
  static DelegateSelectionOptions from_tool_input(const nlohmann::json& input);

  friend bool operator==(const DelegateSelectionOptions&, const DelegateSelectionOptions&) = default;
};

}  // namespace kestovan::types

template <>
struct kestovan::base::Codec<kestovan::types::OrchestrationPattern> {
  static DecodeStatus read(const Value& v, kestovan::types::OrchestrationPattern& out);
  static Value write(const kestovan::types::OrchestrationPattern& p, const WriteCtx& ctx);
};

// Readers and writers compiled once, in orchestration.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::OrchestrationContext);
