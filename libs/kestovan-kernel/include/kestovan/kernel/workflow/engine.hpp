#pragma once
// WorkflowEngine: the registry of workflow definitions, the table of runs, and the executor
// that carries a run out step by step. The engine knows nothing of agents: a caller hands
// `execute_run` two callbacks, one that finds a step's agent and one that sends it a prompt,
// so every caller (the kernel's bridge, the chat bridge) brings its own pair.
//
//   auto run = engine.create_run(id, "input", ttl, cap);               // absent: no such workflow
//   auto out = co_await engine.execute_run(*run, resolver, sender);   // output or error text
//
// The two tables are guarded by their own locks, taken run table first where both are held;
// no lock is held while an agent is asked. Whatever way an execution ends (an error, a
// caller that stops waiting, its coroutine destroyed), the run leaves `Running` with its
// completion time set.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/kernel/workflow/records.hpp"

namespace kestovan::kernel::workflow {

// The error a run carries when its caller stopped waiting for it.
inline constexpr std::string_view kRunAbandoned = "workflow run abandoned by its caller";
// A step time limit the clock cannot reach gets this instead: in effect no limit.
inline constexpr std::chrono::seconds kFarDeadline{946080000};

struct ResolvedAgent {
  types::AgentId id;
  std::string name;
};

// What a sender yields on success.
struct StepReply {
  std::string text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const StepReply&, const StepReply&) = default;
};
using SenderResult = std::expected<StepReply, std::string>;

// Finds a step's agent; nothing when there is none. Does not wait.
using AgentResolver = std::function<std::optional<ResolvedAgent>(const StepAgent&)>;
// Given the agent, the prompt, the step and its position, returns at once the awaitable
// of one agent call. What it does before returning happens before the call's time limit
// starts; the awaitable must give up at its current wait when cancelled.
using MessageSender =
    std::function<boost::asio::awaitable<SenderResult>(types::AgentId, std::string, const WorkflowStep&, std::size_t)>;

// One single-agent step: a reply, nothing (skipped), or the error text.
using StepOutcome = std::expected<std::optional<StepReply>, std::string>;

class WorkflowEngine {
 public:
  using Clock = std::function<base::Timestamp()>;

  // `clock` gives the run table's times (start, completion, retention); the system clock
  // when empty.
  explicit WorkflowEngine(Clock clock = {});
  ~WorkflowEngine();
  WorkflowEngine(const WorkflowEngine&) = delete;
  WorkflowEngine& operator=(const WorkflowEngine&) = delete;

  // ---- definitions
  // Inserts or replaces the definition under its id.
  WorkflowId register_workflow(Workflow workflow);
  std::optional<Workflow> get_workflow(const WorkflowId& id) const;
  // Replaces name, description and steps; id and creation time stay. False when unknown.
  bool update_workflow(const WorkflowId& id, Workflow workflow);
  // Runs of it stay in the run table.
  bool remove_workflow(const WorkflowId& id);
  std::vector<Workflow> list_workflows() const;

  // ---- runs
  // A new pending run, after the retention rules: finished runs older than `ttl_secs`
  // (none when absent or beyond the time arithmetic), then the oldest finished runs by start
  // time while more than `max_retained` are held. Absent when the workflow is unknown.
  std::optional<WorkflowRunId> create_run(const WorkflowId& workflow, std::string input,
                                          std::optional<std::uint64_t> ttl_secs, std::uint64_t max_retained);
  std::optional<WorkflowRun> get_run(const WorkflowRunId& id) const;
  // "pending", "running", "completed" or "failed" keep the runs in that state; anything
  // else keeps all.
  std::vector<WorkflowRun> list_runs(std::optional<std::string_view> state) const;
  std::size_t run_count() const;
  // A run ended by its caller's time limit carries that limit's text instead of the
  // abandoned text; false when the run is not in that state.
  bool replace_abandoned_error(const WorkflowRunId& id, std::string error);

  // ---- execution
  // Carries out the run; the final output or the error text.
  boost::asio::awaitable<std::expected<std::string, std::string>> execute_run(WorkflowRunId id,
                                                                              AgentResolver agent_resolver,
                                                                              MessageSender message_sender);

  // One agent call of a single-agent step under the step's time limit and error mode.
  static boost::asio::awaitable<StepOutcome> execute_step_with_error_mode(const WorkflowStep& step,
                                                                          types::AgentId agent, std::string prompt,
                                                                          const MessageSender& message_sender,
                                                                          std::size_t position);

  struct Tables;

 private:
  std::shared_ptr<Tables> tables_;
};

// Where an attempt started at `now` with this limit ends.
std::chrono::steady_clock::time_point attempt_deadline(std::chrono::steady_clock::time_point now,
                                                       std::uint64_t timeout_secs);

}  // namespace kestovan::kernel::workflow
