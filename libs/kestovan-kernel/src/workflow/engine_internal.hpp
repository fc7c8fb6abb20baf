#pragma once
// The engine's two tables and the run updates the executor makes, each one short section
// under the run table's write lock.

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "kestovan/base/log.hpp"
#include "kestovan/kernel/workflow/engine.hpp"

namespace kestovan::kernel::workflow {

inline std::shared_ptr<spdlog::logger> workflow_log() { return base::logger("workflow"); }

struct WorkflowEngine::Tables {
  Clock clock;
  // Lock order where both are held: runs first.
  mutable std::shared_mutex runs_mutex;
  std::unordered_map<WorkflowRunId, WorkflowRun> runs;
  mutable std::shared_mutex workflows_mutex;
  std::unordered_map<WorkflowId, Workflow> workflows;

  base::Timestamp now() const { return clock ? clock() : base::Timestamp::now(); }

  // Each does nothing when the run has left the table.
  void append_result(const WorkflowRunId& id, StepResult result);
  void complete(const WorkflowRunId& id, std::string output);
  // Sets `Failed` with the error and the completion time unless the run already finished.
  void fail_unfinished(const WorkflowRunId& id, std::string error);
};

}  // namespace kestovan::kernel::workflow
