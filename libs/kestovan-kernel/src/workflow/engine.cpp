// The registry of definitions and the run table with its retention rules.

#include <algorithm>
#include <mutex>

#include "engine_internal.hpp"

namespace kestovan::kernel::workflow {

namespace {

// Above this many seconds a TTL no longer fits the signed-millisecond arithmetic that ages
// runs; such a TTL evicts nothing by time.
constexpr std::uint64_t kLargestTtlSecs = 9'223'372'036'854'775;

bool finished(WorkflowRunState s) { return s == WorkflowRunState::Completed || s == WorkflowRunState::Failed; }

// More than `ttl` seconds from `from` to `now`, the sub-second part counted.
bool older_than(const base::Timestamp& from, const base::Timestamp& now, std::uint64_t ttl) {
  const std::int64_t a = from.unix_nanos();
  const std::int64_t b = now.unix_nanos();
  if (b <= a) return false;
  const std::uint64_t age = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  constexpr std::uint64_t kNanos = 1'000'000'000;
  const std::uint64_t secs = age / kNanos;
  return secs > ttl || (secs == ttl && age % kNanos > 0);
}

}  // namespace

void WorkflowEngine::Tables::append_result(const WorkflowRunId& id, StepResult result) {
  std::unique_lock lock(runs_mutex);
  if (auto it = runs.find(id); it != runs.end()) it->second.step_results.push_back(std::move(result));
}

void WorkflowEngine::Tables::complete(const WorkflowRunId& id, std::string output) {
  const base::Timestamp at = now();
  std::unique_lock lock(runs_mutex);
  auto it = runs.find(id);
  if (it == runs.end()) return;
  it->second.state = WorkflowRunState::Completed;
  it->second.output = std::move(output);
  it->second.completed_at = at;
}

void WorkflowEngine::Tables::fail_unfinished(const WorkflowRunId& id, std::string error) {
  const base::Timestamp at = now();
  std::unique_lock lock(runs_mutex);
  auto it = runs.find(id);
  if (it == runs.end() || finished(it->second.state)) return;
  it->second.state = WorkflowRunState::Failed;
  it->second.error = std::move(error);
  it->second.completed_at = at;
}

WorkflowEngine::WorkflowEngine(Clock clock) : tables_(std::make_shared<Tables>()) { tables_->clock = std::move(clock); }

WorkflowEngine::~WorkflowEngine() = default;

WorkflowId WorkflowEngine::register_workflow(Workflow workflow) {
  const WorkflowId id = workflow.id;
  {
    std::unique_lock lock(tables_->workflows_mutex);
    tables_->workflows.insert_or_assign(id, std::move(workflow));
  }
  workflow_log()->info("Workflow registered workflow_id={}", id);
  return id;
}

std::optional<Workflow> WorkflowEngine::get_workflow(const WorkflowId& id) const {
  std::shared_lock lock(tables_->workflows_mutex);
  auto it = tables_->workflows.find(id);
  if (it == tables_->workflows.end()) return std::nullopt;
  return it->second;
}

bool WorkflowEngine::update_workflow(const WorkflowId& id, Workflow workflow) {
  {
    std::unique_lock lock(tables_->workflows_mutex);
    auto it = tables_->workflows.find(id);
    if (it == tables_->workflows.end()) return false;
    it->second.name = std::move(workflow.name);
    it->second.description = std::move(workflow.description);
    it->second.steps = std::move(workflow.steps);
  }
  workflow_log()->info("Workflow updated workflow_id={}", id);
  return true;
}

bool WorkflowEngine::remove_workflow(const WorkflowId& id) {
  std::unique_lock lock(tables_->workflows_mutex);
  return tables_->workflows.erase(id) > 0;
}

std::vector<Workflow> WorkflowEngine::list_workflows() const {
  std::shared_lock lock(tables_->workflows_mutex);
  std::vector<Workflow> out;
  out.reserve(tables_->workflows.size());
  for (const auto& [id, wf] : tables_->workflows) out.push_back(wf);
  return out;
}

std::optional<WorkflowRunId> WorkflowEngine::create_run(const WorkflowId& workflow, std::string input,
                                                        std::optional<std::uint64_t> ttl_secs,
                                                        std::uint64_t max_retained) {
  std::string name;
  {
    std::shared_lock lock(tables_->workflows_mutex);
    auto it = tables_->workflows.find(workflow);
    if (it == tables_->workflows.end()) return std::nullopt;
    name = it->second.name;
  }
  WorkflowRun run;
  run.id = WorkflowRunId::generate();
  run.workflow_id = workflow;
  run.workflow_name = std::move(name);
  run.input = std::move(input);
  run.started_at = tables_->now();
  const WorkflowRunId id = run.id;

  auto log = workflow_log();
  std::unique_lock lock(tables_->runs_mutex);
  auto& runs = tables_->runs;
  runs.emplace(id, std::move(run));

  if (ttl_secs && *ttl_secs <= kLargestTtlSecs) {
    const base::Timestamp now = tables_->now();
    for (auto it = runs.begin(); it != runs.end();) {
      const WorkflowRun& r = it->second;
      if (finished(r.state) && older_than(r.completed_at.value_or(r.started_at), now, *ttl_secs)) {
        log->debug("TTL eviction workflow run run_id={} ttl_secs={}", it->first, *ttl_secs);
        it = runs.erase(it);
      } else {
        ++it;
      }
    }
  }

  if (runs.size() > max_retained) {
    std::size_t excess = runs.size() - max_retained;
    std::vector<std::pair<WorkflowRunId, base::Timestamp>> done;
    for (const auto& [rid, r] : runs)
      if (finished(r.state)) done.emplace_back(rid, r.started_at);
    std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [rid, started] : done) {
      if (excess == 0) break;
      runs.erase(rid);
      log->debug("Evicted old workflow run (count cap) run_id={}", rid);
      --excess;
    }
  }
  return id;
}

std::optional<WorkflowRun> WorkflowEngine::get_run(const WorkflowRunId& id) const {
  std::shared_lock lock(tables_->runs_mutex);
  auto it = tables_->runs.find(id);
  if (it == tables_->runs.end()) return std::nullopt;
  return it->second;
}

std::vector<WorkflowRun> WorkflowEngine::list_runs(std::optional<std::string_view> state) const {
  std::optional<WorkflowRunState> wanted;
  if (state) wanted = base::enum_from_string<WorkflowRunState>(*state);
  std::shared_lock lock(tables_->runs_mutex);
  std::vector<WorkflowRun> out;
  for (const auto& [id, r] : tables_->runs)
    if (!wanted || r.state == *wanted) out.push_back(r);
  return out;
}

std::size_t WorkflowEngine::run_count() const {
  std::shared_lock lock(tables_->runs_mutex);
  return tables_->runs.size();
}

bool WorkflowEngine::replace_abandoned_error(const WorkflowRunId& id, std::string error) {
  std::unique_lock lock(tables_->runs_mutex);
  auto it = tables_->runs.find(id);
  if (it == tables_->runs.end() || it->second.state != WorkflowRunState::Failed || !it->second.error ||
      *it->second.error != kRunAbandoned)
    return false;
  it->second.error = std::move(error);
  return true;
}

}  // namespace kestovan::kernel::workflow
