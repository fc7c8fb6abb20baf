#include "kestovan/memory/task_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "memory_fixture.hpp"

namespace kestovan::memory {
namespace {

using testing::run;

class TaskQueueTest : public testing::SubstrateTest {
 protected:
  std::string post(const std::string& title, std::int64_t priority, std::optional<std::string> assignee = std::nullopt,
                   std::optional<nlohmann::json> payload = std::nullopt) {
    auto id = run(substrate->task_post(title, "d-" + title, assignee, "creator", payload, priority));
    EXPECT_TRUE(id) << id.error().to_string();
    return *id;
  }
  std::optional<std::string> claim_title(const std::string& agent, std::optional<std::string> trace = std::nullopt,
                                         TaskClaimStrategy strategy = TaskClaimStrategy::Default) {
    auto r = run(substrate->task_claim(agent, trace, strategy));
    EXPECT_TRUE(r) << r.error().to_string();
    if (!*r) return std::nullopt;
    return (**r)["title"].get<std::string>();
  }
  // Posting times must differ for age ordering to show.
  void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
};

TEST_F(TaskQueueTest, PostStoresDefaultsAndClaimBuildsTheObject) {
  auto id = run(substrate->task_post("Write", "docs", std::nullopt, std::nullopt, std::nullopt, 0));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(text("SELECT assigned_to || '|' || created_by || '|' || agent_id || '|' || "
                 "CAST(payload AS TEXT) || '|' || task_type || '|' || status FROM task_queue"),
            "|||{}|Write|pending");
  EXPECT_TRUE(text("SELECT created_at FROM task_queue").ends_with("+00:00"));

  auto claimed = run(substrate->task_claim("agent-a", std::nullopt, TaskClaimStrategy::Default));
  ASSERT_TRUE(claimed && *claimed);
  const auto& obj = **claimed;
  EXPECT_EQ(obj["id"], *id);
  EXPECT_EQ(obj["status"], "in_progress");
  EXPECT_EQ(obj["assigned_to"], "agent-a");
  EXPECT_EQ(obj["payload"], nlohmann::json::object());
  EXPECT_EQ(obj.dump().substr(0, 16), R"({"assigned_to":")");  // keys serialise sorted
  EXPECT_EQ(text("SELECT status || '|' || assigned_to FROM task_queue"), "in_progress|agent-a");
  // A claimed task is never handed out again.
  EXPECT_EQ(claim_title("agent-b"), std::nullopt);
}

TEST_F(TaskQueueTest, ClaimOrderFollowsPriorityThenAgeAndAssignment) {
  post("low", 1);
  tick();
  post("high", 5);
  tick();
  post("high-later", 5);
  tick();
  post("for-b", 9, "agent-b");
  EXPECT_EQ(claim_title("agent-a"), "high");
  EXPECT_EQ(claim_title("agent-a"), "high-later");
  EXPECT_EQ(claim_title("agent-a"), "low");
  EXPECT_EQ(claim_title("agent-a"), std::nullopt);  // agent-b's task is not offered to agent-a
  EXPECT_EQ(text("SELECT status FROM task_queue WHERE title = 'for-b'"), "pending");
  EXPECT_EQ(claim_title("agent-b"), "for-b");
}

TEST_F(TaskQueueTest, StrategiesAndOrchestrationTraces) {
  post("mine-9", 9, "agent-a");
  tick();
  post("open-0", 0);
  EXPECT_EQ(claim_title("agent-a", std::nullopt, TaskClaimStrategy::PreferUnassigned), "open-0");
  EXPECT_EQ(claim_title("agent-a", std::nullopt, TaskClaimStrategy::StickyOnly), std::nullopt);
  EXPECT_EQ(claim_title("agent-a", std::nullopt, TaskClaimStrategy::Default), "mine-9");

  post("other-trace", 7, std::nullopt, nlohmann::json{{"orchestration", {{"trace_id", "t2"}}}});
  post("trace-1", 1, std::nullopt, nlohmann::json{{"orchestration", {{"trace_id", "t1"}}}});
  EXPECT_EQ(claim_title("agent-a", "t1", TaskClaimStrategy::Default), "trace-1");
  EXPECT_EQ(claim_title("agent-a", "t1", TaskClaimStrategy::StickyOnly), std::nullopt);
  EXPECT_EQ(claim_title("agent-a", "t1", TaskClaimStrategy::Default), "other-trace");
}

TEST_F(TaskQueueTest, PayloadThatIsNotJsonClaimsAsAnEmptyObject) {
  post("bad", 0);
  exec("UPDATE task_queue SET payload = X'7B7B7B'");
  auto c = run(substrate->task_claim("a", std::nullopt, TaskClaimStrategy::Default));
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((**c)["payload"], nlohmann::json::object());
}

TEST_F(TaskQueueTest, PayloadThatIsNotJsonNeverBlocksTraceClaims) {
  // The broken row has the higher priority, so the trace query meets it first.
  post("broken", 9);
  exec("UPDATE task_queue SET payload = X'7B7B7B' WHERE title = 'broken'");
  post("traced", 1, std::nullopt, nlohmann::json{{"orchestration", {{"trace_id", "t1"}}}});
  EXPECT_EQ(claim_title("agent-a", "t1", TaskClaimStrategy::StickyOnly), "traced");
  EXPECT_EQ(claim_title("agent-a", "t1", TaskClaimStrategy::StickyOnly), std::nullopt);
  EXPECT_EQ(claim_title("agent-a", "t1", TaskClaimStrategy::Default), "broken");  // the general query still serves it
}

TEST_F(TaskQueueTest, CompleteAndList) {
  auto id = post("one", 0);
  tick();
  post("two", 0);
  auto missing = run(substrate->task_complete("nope", "x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Internal error: Task not found: nope");
  ASSERT_TRUE(run(substrate->task_complete(id, "first")));
  ASSERT_TRUE(run(substrate->task_complete(id, "second")));
  auto all = run(substrate->task_list(std::nullopt));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["title"], "two");  // newest first
  EXPECT_EQ((*all)[0]["completed_at"], nullptr);
  EXPECT_EQ((*all)[1]["result"], "second");
  auto done = run(substrate->task_list(std::string("completed")));
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0]["id"], id);
}

// Real threads on one file: every task is claimed exactly once, none is lost.
TEST_F(TaskQueueTest, ConcurrentClaimersNeverShareATask) {
  constexpr int kTasks = 120;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(task_post_blocking(substrate->pool(), "t" + std::to_string(i), "", std::nullopt, std::nullopt,
                                   std::nullopt, i % 7));
  }
  std::mutex m;
  std::multiset<std::string> claimed;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        auto r = task_claim_blocking(substrate->pool(), "agent-" + std::to_string(t), std::nullopt,
                                     TaskClaimStrategy::Default);
        if (!r) {
          ++errors;
          continue;
        }
        if (!*r) return;
        std::lock_guard lock(m);
        claimed.insert((**r)["id"].get<std::string>());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_queue WHERE status = 'in_progress'"), kTasks);
}

}  // namespace
}  // namespace kestovan::memory
