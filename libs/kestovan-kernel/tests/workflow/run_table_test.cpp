#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "kestovan/kernel/workflow/engine.hpp"
#include "support/async.hpp"
#include "workflow/workflow_fakes.hpp"

namespace kestovan::kernel::workflow {
namespace {

using testing::ManualClock;

// Runs of one workflow whose state and times the test sets through the executor's ends.
class RunTable : public ::testing::Test {
 protected:
  RunTable() : engine(clock.function()) { engine.register_workflow(testing::workflow_of({})); }

  WorkflowRunId create(std::optional<std::uint64_t> ttl = std::nullopt, std::uint64_t cap = 200) {
    auto id = engine.create_run(testing::kWorkflowId(), "in", ttl, cap);
    EXPECT_TRUE(id);
    return *id;
  }
  // Executes the run (no steps): completed at the clock's time.
  WorkflowRunId finished(std::optional<std::uint64_t> ttl = std::nullopt, std::uint64_t cap = 200) {
    const WorkflowRunId id = create(ttl, cap);
    auto out = test::run(engine.execute_run(id, testing::no_agents(), testing::unused_sender()));
    EXPECT_TRUE(out);
    return id;
  }
  std::set<WorkflowRunId> ids() const {
    std::set<WorkflowRunId> out;
    for (const auto& r : engine.list_runs(std::nullopt)) out.insert(r.id);
    return out;
  }

  ManualClock clock;
  WorkflowEngine engine;
};

TEST_F(RunTable, ANewRunIsPendingAndUnknownWorkflowsMakeNone) {
  const WorkflowRunId id = create();
  auto run = engine.get_run(id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, WorkflowRunState::Pending);
  EXPECT_EQ(run->workflow_name, "test workflow");
  EXPECT_EQ(run->input, "in");
  EXPECT_TRUE(run->step_results.empty());
  EXPECT_FALSE(run->output);
  EXPECT_FALSE(run->error);
  EXPECT_FALSE(run->completed_at);
  EXPECT_EQ(run->started_at, clock.now());

  EXPECT_FALSE(engine.create_run(WorkflowId::generate(), "x", 1, 1));
  EXPECT_EQ(engine.run_count(), 1u);
  EXPECT_FALSE(engine.get_run(WorkflowRunId::generate()));
}

TEST_F(RunTable, TheTtlCountsTheSubSecondPartAndSparesUnfinishedRuns) {
  const WorkflowRunId at_edge = finished();
  const WorkflowRunId running = create();  // pending: never evicted, however old
  clock.advance(std::chrono::seconds(60));
  (void)create(60);  // exactly 60 s: not more
  EXPECT_TRUE(engine.get_run(at_edge));
  clock.advance(std::chrono::nanoseconds(1));
  (void)create(60);
  EXPECT_FALSE(engine.get_run(at_edge));
  EXPECT_TRUE(engine.get_run(running));

  // A finished run is aged from its completion, not its start.
  const WorkflowRunId young = create();
  clock.advance(std::chrono::hours(2));
  (void)test::run(engine.execute_run(young, testing::no_agents(), testing::unused_sender()));
  clock.advance(std::chrono::seconds(30));
  (void)create(60);
  EXPECT_TRUE(engine.get_run(young));
  EXPECT_TRUE(engine.get_run(running));

  // A TTL beyond the time arithmetic evicts nothing by time, and creation still works.
  clock.advance(std::chrono::hours(24 * 365 * 200));
  for (std::uint64_t ttl : {std::uint64_t{9'223'372'036'854'776}, std::uint64_t{UINT64_MAX}}) {
    EXPECT_TRUE(engine.create_run(testing::kWorkflowId(), "x", ttl, 1000));
    EXPECT_TRUE(engine.get_run(young));
  }
  (void)create(9'223'372'036'854'775);  // the largest that counts: a far-off time still ages
  EXPECT_TRUE(engine.get_run(young));
  (void)create(3600);
  EXPECT_FALSE(engine.get_run(young));
}

TEST_F(RunTable, TheCountCapDropsTheOldestFinishedRunsOnly) {
  const WorkflowRunId first = finished();
  clock.advance(std::chrono::milliseconds(1));
  const WorkflowRunId second = finished();
  clock.advance(std::chrono::milliseconds(1));
  const WorkflowRunId third = finished();
  clock.advance(std::chrono::milliseconds(1));
  const WorkflowRunId fresh = create(std::nullopt, 2);
  EXPECT_EQ(ids(), (std::set<WorkflowRunId>{third, fresh}));
  (void)first, (void)second;

  // Runs in flight are never dropped: the table may hold more than the cap.
  WorkflowEngine busy(clock.function());
  busy.register_workflow(testing::workflow_of({}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(busy.create_run(testing::kWorkflowId(), "x", std::nullopt, 1));
  EXPECT_EQ(busy.run_count(), 4u);
}

TEST_F(RunTable, ListingFiltersByExactStateNames) {
  const WorkflowRunId done = finished();
  const WorkflowRunId pending = create();
  engine.remove_workflow(testing::kWorkflowId());
  const WorkflowRunId orphan = pending;
  auto failed = test::run(engine.execute_run(orphan, testing::no_agents(), testing::unused_sender()));
  EXPECT_EQ(failed.error(), "Workflow definition not found");
  EXPECT_EQ(engine.list_runs("failed").size(), 1u);
  EXPECT_EQ(engine.list_runs("completed").front().id, done);
  for (const char* all : {"done", "Failed", ""}) EXPECT_EQ(engine.list_runs(all).size(), 2u) << all;
  auto run = engine.get_run(orphan);
  EXPECT_EQ(run->state, WorkflowRunState::Failed);
  EXPECT_EQ(run->error, "Workflow definition not found");
  EXPECT_EQ(run->completed_at, clock.now());
}

TEST_F(RunTable, DefinitionsRegisterReplaceUpdateAndRemove) {
  Workflow changed = testing::workflow_of({});
  changed.name = "renamed";
  changed.id = WorkflowId::generate();  // the stored id and creation time stay
  changed.created_at = base::Timestamp::from_unix_seconds(5);
  const auto before = engine.get_workflow(testing::kWorkflowId());
  EXPECT_TRUE(engine.update_workflow(testing::kWorkflowId(), changed));
  auto after = engine.get_workflow(testing::kWorkflowId());
  EXPECT_EQ(after->name, "renamed");
  EXPECT_EQ(after->id, testing::kWorkflowId());
  EXPECT_EQ(after->created_at, before->created_at);
  EXPECT_FALSE(engine.update_workflow(WorkflowId::generate(), changed));

  Workflow again = testing::workflow_of({});
  again.description = "second";
  engine.register_workflow(again);
  ASSERT_EQ(engine.list_workflows().size(), 1u);
  EXPECT_EQ(engine.list_workflows().front().description, "second");
  EXPECT_TRUE(engine.remove_workflow(testing::kWorkflowId()));
  EXPECT_FALSE(engine.remove_workflow(testing::kWorkflowId()));
}

}  // namespace
}  // namespace kestovan::kernel::workflow
