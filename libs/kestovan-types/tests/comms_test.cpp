#include "kestovan/types/comms.hpp"

#include <gtest/gtest.h>

namespace kestovan::types {
namespace {

TEST(CommsRecords, WrittenForms) {
  EXPECT_EQ(base::to_json(Topology{}), R"({"nodes":[],"edges":[]})");
  Topology t{{{"a1", "boss", "Running", "gpt-4o"}}, {{"a1", "a2", TopoEdgeKind::ParentChild}}};
  EXPECT_EQ(base::to_json(t), R"({"nodes":[{"id":"a1","name":"boss","state":"Running","model":"gpt-4o"}],)"
                              R"("edges":[{"from":"a1","to":"a2","kind":"parent_child"}]})");
  EXPECT_EQ(base::to_json(TopoEdge{"x", "y", TopoEdgeKind::Peer}), R"({"from":"x","to":"y","kind":"peer"})");

  CommsEvent e{"e1", "2025-01-02T03:04:05Z", CommsEventKind::AgentSpawned, "a1", "boss", "", "", "spawned"};
  EXPECT_EQ(base::to_json(e),
            R"({"id":"e1","timestamp":"2025-01-02T03:04:05Z","kind":"agent_spawned","source_id":"a1",)"
            R"("source_name":"boss","target_id":"","target_name":"","detail":"spawned"})");
  struct KindCase {
    CommsEventKind kind;
    std::string_view text;
  };
  for (const auto& c : std::vector<KindCase>{{CommsEventKind::AgentMessage, "agent_message"},
                                             {CommsEventKind::AgentTerminated, "agent_terminated"},
                                             {CommsEventKind::TaskPosted, "task_posted"},
                                             {CommsEventKind::TaskClaimed, "task_claimed"},
                                             {CommsEventKind::TaskCompleted, "task_completed"},
                                             {CommsEventKind::AgentActivity, "agent_activity"}})
    EXPECT_EQ(to_string(c.kind), c.text);
}

TEST(CommsRequests, Read) {
  auto send =
      base::from_json<CommsSendRequest>(R"({"from_agent_id":"a","to_agent_id":"b","message":"hi","channel":"x"})");
  ASSERT_TRUE(send.has_value());
  EXPECT_EQ(send->message, "hi");

  auto task = base::from_json<CommsTaskRequest>(R"({"title":"t","description":"d"})");
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->priority, 0);
  EXPECT_FALSE(task->assigned_to || task->payload || task->orchestration_trace_id);

  auto full = base::from_json<CommsTaskRequest>(
      R"({"title":"","description":"d","assigned_to":"a","priority":-5,"payload":{"k":[1]},)"
      R"("orchestration_trace_id":"tr"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->title, "");
  EXPECT_EQ(full->priority, -5);
  EXPECT_EQ(full->payload->dump(), R"({"k":[1]})");

  auto null_payload = base::from_json<CommsTaskRequest>(R"({"title":"t","description":"d","payload":null})");
  ASSERT_TRUE(null_payload.has_value());
  EXPECT_FALSE(null_payload->payload.has_value());

  struct Case {
    std::string json, message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"title":"t"})", "missing field `description`"},
           {R"({"title":"t","description":"d","priority":1.5})", "invalid type: floating point `1.5`, expected i64"},
           {R"({"title":"t","description":"d","priority":"high"})", "invalid type: string \"high\", expected i64"},
           {R"({"title":"t","title":"u","description":"d"})", "duplicate field `title`"},
       }) {
    auto r = base::from_json<CommsTaskRequest>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message);
  }
  auto no_message = base::from_json<CommsSendRequest>(R"({"from_agent_id":"a","to_agent_id":"b"})");
  ASSERT_FALSE(no_message.has_value());
  EXPECT_EQ(no_message.error().message, "missing field `message`");
}

}  // namespace
}  // namespace kestovan::types
