#include "kestovan/types/event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/values.hpp"

namespace kestovan::types {
namespace {

using kestovan::test::timestamp;

constexpr std::string_view kA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kB = "0b7c9f5e-2d1a-4e3b-9c8d-7a6f5e4d3c2b";
constexpr std::string_view kEventId = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";

AgentId agent(std::string_view text) { return *AgentId::from_str(text); }
base::Uuid uuid(std::string_view text) { return *base::Uuid::parse(text); }

// Stands in for the contract library's mission event: its own record, "event" first.
struct SampleMissionEvent {
  std::string event = "mission_paused";
  std::string mission_id;
  static constexpr auto fields = base::record_fields(base::field("event", &SampleMissionEvent::event),
                                                     base::field("mission_id", &SampleMissionEvent::mission_id));
};

Event fixed_event(EventTarget target, EventPayload payload) {
  Event e = Event::create(agent(kA), std::move(target), std::move(payload));
  e.id = uuid(kEventId);
  e.timestamp = timestamp("2026-03-01T09:00:00.120Z");
  return e;
}

TEST(EventTest, CreateGivesFreshIdNowAndNoCorrelationOrTtl) {
  auto before = base::Timestamp::now();
  Event e = Event::create(agent(kA), EventTarget::Broadcast{}, SystemEvent::KernelStarted{});
  EXPECT_EQ(e.id.version(), 4);
  EXPECT_NE(e.id, Event::create(agent(kA), EventTarget::System{}, SystemEvent::KernelStarted{}).id);
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, base::Timestamp::now());
  std::string json = e.to_json();
  EXPECT_TRUE(json.starts_with("{\"id\":\"" + e.id.to_string() + "\",\"source\":\"" + std::string(kA) + "\",")) << json;
  EXPECT_TRUE(json.ends_with(R"(,"correlation_id":null,"ttl":null})")) << json;
}

TEST(EventTest, WholeEventInKeyOrderWithTtlInMilliseconds) {
  Event e = fixed_event(EventTarget::Agent{agent(kB)},
                        AgentMessage{"hello \"there\"", {{"channel", "slack"}}, MessageRole::Agent});
  e.correlation_id = uuid(kB);
  e.ttl = std::chrono::seconds(30);
  EXPECT_EQ(
      e.to_json(),
      R"({"id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","source":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
      R"("target":{"type":"Agent","value":"0b7c9f5e-2d1a-4e3b-9c8d-7a6f5e4d3c2b"},)"
      R"("payload":{"type":"Message","data":{"content":"hello \"there\"","metadata":{"channel":"slack"},"role":"agent"}},)"
      R"("timestamp":"2026-03-01T09:00:00.120Z","correlation_id":"0b7c9f5e-2d1a-4e3b-9c8d-7a6f5e4d3c2b","ttl":30000})");
}

TEST(EventTest, TtlAndTimestampForms) {
  using std::chrono::nanoseconds;
  struct Case {
    std::optional<nanoseconds> ttl;
    std::string written;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "null"},
                                         {nanoseconds(0), "0"},
                                         {nanoseconds(1'999'900), "1"},  // 1.9999 ms
                                         {nanoseconds(999'999), "0"},
                                         {std::chrono::hours(24), "86400000"}})
    EXPECT_EQ(base::emit_json(duration_ms::serialize(c.ttl)).value(), c.written);

  struct TimeCase {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<TimeCase>{{"2026-03-01T09:00:00Z", "2026-03-01T09:00:00Z"},
                                             {"2026-03-01T09:00:00.120Z", "2026-03-01T09:00:00.120Z"},
                                             {"2026-03-01T09:00:00.000123Z", "2026-03-01T09:00:00.000123Z"},
                                             {"2026-03-01T09:00:00.000000007Z", "2026-03-01T09:00:00.000000007Z"},
                                             {"2026-03-01T11:00:00+02:00", "2026-03-01T09:00:00Z"}}) {
    Event e = fixed_event(EventTarget::System{}, SystemEvent::KernelStopping{});
    e.timestamp = timestamp(c.in);
    EXPECT_NE(e.to_json().find("\"timestamp\":\"" + c.out + "\""), std::string::npos) << c.in;
  }
}

TEST(EventTest, EveryTargetKind) {
  struct Case {
    EventTarget target;
    std::string json;
  };
  for (const auto& c : std::vector<Case>{
           {EventTarget::Agent{agent(kB)}, R"({"type":"Agent","value":"0b7c9f5e-2d1a-4e3b-9c8d-7a6f5e4d3c2b"})"},
           {EventTarget::Broadcast{}, R"({"type":"Broadcast"})"},
           {EventTarget::Pattern{"ops-*"}, R"({"type":"Pattern","value":"ops-*"})"},
           {EventTarget::System{}, R"({"type":"System"})"},
       })
    EXPECT_EQ(base::to_json(c.target), c.json);
}

// Every payload kind and every notice variant, as the "payload" object of an event.
TEST(EventTest, EveryPayloadKindGolden) {
  const std::string a(kA);
  TraceEventType start = TraceEventType::OrchestrationStart{"\"AdHoc\"", "go"};
  OrchestrationTraceEvent trace{
      "t-1", agent(kA), agent(kB), std::nullopt, start, timestamp("2026-03-01T09:00:00Z"), {{"depth", 1}}};
  GraphMemoryWriteProvenance full_provenance{{"n1", "n2"}, "fact", "turn", "sum", "t-1", "web_fetch"};

  struct Case {
    std::string label;
    EventPayload payload;
    std::string json;
  };
  std::vector<Case> cases = {
      {"message", AgentMessage{"hi", {}, MessageRole::User},
       R"({"type":"Message","data":{"content":"hi","metadata":{},"role":"user"}})"},
      {"tool result", ToolOutput{"web_fetch", "toolu_1", "ok", true, 42},
       R"({"type":"ToolResult","data":{"tool_id":"web_fetch","tool_use_id":"toolu_1","content":"ok","success":true,"execution_time_ms":42}})"},
      {"memory update", MemoryDelta{MemoryOperation::Deleted, "notes", agent(kB)},
       R"({"type":"MemoryUpdate","data":{"operation":"deleted","key":"notes","agent_id":"0b7c9f5e-2d1a-4e3b-9c8d-7a6f5e4d3c2b"}})"},
      {"spawned", LifecycleEvent::Spawned{agent(kA), "coder"},
       R"({"type":"Lifecycle","data":{"event":"Spawned","agent_id":")" + a + R"(","name":"coder"}})"},
      {"started", LifecycleEvent::Started{agent(kA)},
       R"({"type":"Lifecycle","data":{"event":"Started","agent_id":")" + a + R"("}})"},
      {"suspended", LifecycleEvent::Suspended{agent(kA)},
       R"({"type":"Lifecycle","data":{"event":"Suspended","agent_id":")" + a + R"("}})"},
      {"resumed", LifecycleEvent::Resumed{agent(kA)},
       R"({"type":"Lifecycle","data":{"event":"Resumed","agent_id":")" + a + R"("}})"},
      {"terminated", LifecycleEvent::Terminated{agent(kA), "done"},
       R"({"type":"Lifecycle","data":{"event":"Terminated","agent_id":")" + a + R"(","reason":"done"}})"},
      {"crashed", LifecycleEvent::Crashed{agent(kA), "boom"},
       R"({"type":"Lifecycle","data":{"event":"Crashed","agent_id":")" + a + R"(","error":"boom"}})"},
      {"peer connected", NetworkEvent::PeerConnected{"p1"},
       R"({"type":"Network","data":{"event":"PeerConnected","peer_id":"p1"}})"},
      {"peer disconnected", NetworkEvent::PeerDisconnected{"p1"},
       R"({"type":"Network","data":{"event":"PeerDisconnected","peer_id":"p1"}})"},
      {"message received", NetworkEvent::MessageReceived{"p1", "bob"},
       R"({"type":"Network","data":{"event":"MessageReceived","from_peer":"p1","from_agent":"bob"}})"},
      {"discovery", NetworkEvent::DiscoveryResult{"search", {"p1", "p2"}},
       R"({"type":"Network","data":{"event":"DiscoveryResult","service":"search","providers":["p1","p2"]}})"},
      {"kernel started", SystemEvent::KernelStarted{}, R"({"type":"System","data":{"event":"KernelStarted"}})"},
      {"kernel stopping", SystemEvent::KernelStopping{}, R"({"type":"System","data":{"event":"KernelStopping"}})"},
      {"quota warning", SystemEvent::QuotaWarning{agent(kA), "tokens", 0.1F},
       R"({"type":"System","data":{"event":"QuotaWarning","agent_id":")" + a +
           R"(","resource":"tokens","usage_percent":0.1}})"},
      {"health check", SystemEvent::HealthCheck{"ok"},
       R"({"type":"System","data":{"event":"HealthCheck","status":"ok"}})"},
      {"quota enforced", SystemEvent::QuotaEnforced{agent(kA), 1.25, 1.0},
       R"({"type":"System","data":{"event":"QuotaEnforced","agent_id":")" + a + R"(","spent":1.25,"limit":1.0}})"},
      {"quota enforced, not finite",
       SystemEvent::QuotaEnforced{agent(kA), std::nan(""), std::numeric_limits<double>::infinity()},
       R"({"type":"System","data":{"event":"QuotaEnforced","agent_id":")" + a + R"(","spent":null,"limit":null}})"},
      {"model routed", SystemEvent::ModelRouted{agent(kA), "simple", "small"},
       R"({"type":"System","data":{"event":"ModelRouted","agent_id":")" + a +
           R"(","complexity":"simple","model":"small"}})"},
      {"user action", SystemEvent::UserAction{"u1", "login", "ok"},
       R"({"type":"System","data":{"event":"UserAction","user_id":"u1","action":"login","result":"ok"}})"},
      {"health check failed", SystemEvent::HealthCheckFailed{agent(kA), 90},
       R"({"type":"System","data":{"event":"HealthCheckFailed","agent_id":")" + a + R"(","unresponsive_secs":90}})"},
      {"cron completed without action kind",
       SystemEvent::CronJobCompleted{"j1", "daily", agent(kA), "out", std::nullopt},
       R"({"type":"System","data":{"event":"CronJobCompleted","job_id":"j1","job_name":"daily","agent_id":")" + a +
           R"(","output_preview":"out","action_kind":null}})"},
      {"cron failed", SystemEvent::CronJobFailed{"j1", "daily", agent(kA), "boom", "agent_turn"},
       R"({"type":"System","data":{"event":"CronJobFailed","job_id":"j1","job_name":"daily","agent_id":")" + a +
           R"(","error":"boom","action_kind":"agent_turn"}})"},
      {"agent activity", SystemEvent::AgentActivity{"thinking", std::nullopt},
       R"({"type":"System","data":{"event":"AgentActivity","phase":"thinking","detail":null}})"},
      {"trajectory bare", SystemEvent::TrajectoryRecorded{agent(kA), "n1", std::nullopt, std::nullopt},
       R"({"type":"System","data":{"event":"TrajectoryRecorded","agent_id":")" + a +
           R"(","trajectory_node_id":"n1"}})"},
      {"trajectory full", SystemEvent::TrajectoryRecorded{agent(kA), "n1", "e1", "s"},
       R"({"type":"System","data":{"event":"TrajectoryRecorded","agent_id":")" + a +
           R"(","trajectory_node_id":"n1","episode_node_id":"e1","summary":"s"}})"},
      {"failure learned", SystemEvent::FailureLearned{agent(kA), "f1", "shell_exec", std::nullopt, "denied"},
       R"({"type":"System","data":{"event":"FailureLearned","agent_id":")" + a +
           R"(","failure_node_id":"f1","tool_name":"shell_exec","message_preview":"denied"}})"},
      {"approval pending", SystemEvent::ApprovalPending{uuid(kEventId), agent(kA), "shell_exec", "rm -rf build"},
       R"({"type":"System","data":{"event":"ApprovalPending","request_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","agent_id":")" +
           a + R"(","tool_name":"shell_exec","action_summary":"rm -rf build"}})"},
      {"graph write without provenance", SystemEvent::GraphMemoryWrite{agent(kA), "fact", std::nullopt},
       R"({"type":"System","data":{"event":"GraphMemoryWrite","agent_id":")" + a + R"(","kind":"fact"}})"},
      {"graph write with empty provenance",
       SystemEvent::GraphMemoryWrite{agent(kA), "fact", GraphMemoryWriteProvenance{}},
       R"({"type":"System","data":{"event":"GraphMemoryWrite","agent_id":")" + a +
           R"(","kind":"fact","provenance":{}}})"},
      {"graph write with full provenance", SystemEvent::GraphMemoryWrite{agent(kA), "fact", full_provenance},
       R"({"type":"System","data":{"event":"GraphMemoryWrite","agent_id":")" + a +
           R"(","kind":"fact","provenance":{"node_ids":["n1","n2"],"node_kind":"fact","reason":"turn","summary":"sum","trace_id":"t-1","tool_name":"web_fetch"}}})"},
      {"proposal adopted", SystemEvent::ImprovementProposalAdopted{agent(kA), uuid(kB), "g1", "prompt"},
       R"({"type":"System","data":{"event":"ImprovementProposalAdopted","agent_id":")" + a +
           R"(","proposal_id":"0b7c9f5e-2d1a-4e3b-9c8d-7a6f5e4d3c2b","graph_node_id":"g1","kind":"prompt"}})"},
      {"workflow finished", SystemEvent::WorkflowRunFinished{"w1", "build", "r1", false, "failed at step 2"},
       R"({"type":"System","data":{"event":"WorkflowRunFinished","workflow_id":"w1","workflow_name":"build","run_id":"r1","ok":false,"summary":"failed at step 2"}})"},
      {"assistant reply", SystemEvent::AgentAssistantReply{agent(kA), "coder", "Done."},
       R"({"type":"System","data":{"event":"AgentAssistantReply","agent_id":")" + a +
           R"(","agent_name":"coder","message_preview":"Done."}})"},
      {"orchestration trace", trace,
       R"({"type":"OrchestrationTrace","data":{"trace_id":"t-1","orchestrator_id":")" + a +
           R"(","agent_id":"0b7c9f5e-2d1a-4e3b-9c8d-7a6f5e4d3c2b","parent_agent_id":null,)"
           R"("event_type":{"type":"orchestration_start","pattern":"\"AdHoc\"","initial_input":"go"},)"
           R"("timestamp":"2026-03-01T09:00:00Z","metadata":{"depth":1}}})"},
      {"mission", MissionEventData::from_record(SampleMissionEvent{"mission_paused", "m-1"}),
       R"({"type":"Mission","data":{"event":"mission_paused","mission_id":"m-1"}})"},
      {"custom", base::Bytes{'{', '}', 0, 255}, R"({"type":"Custom","data":[123,125,0,255]})"},
      {"custom empty", base::Bytes{}, R"({"type":"Custom","data":[]})"},
  };

  for (const auto& c : cases) {
    Event e = fixed_event(EventTarget::Broadcast{}, c.payload);
    std::string expected = R"({"id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","source":")" + a +
                           R"(","target":{"type":"Broadcast"},"payload":)" + c.json +
                           R"(,"timestamp":"2026-03-01T09:00:00.120Z","correlation_id":null,"ttl":null})";
    EXPECT_EQ(e.to_json(), expected) << c.label;
  }
}

TEST(EventTest, CopiesAreIndependentAndNamesShowCapitalised) {
  Event a = fixed_event(EventTarget::Pattern{"ops-*"},
                        SystemEvent::GraphMemoryWrite{agent(kA), "fact", GraphMemoryWriteProvenance{{"n1"}}});
  Event b = a;
  std::get<SystemEvent::GraphMemoryWrite>(std::get<SystemEvent>(b.payload.value).value)
      .provenance->node_ids.push_back("n2");
  std::get<EventTarget::Pattern>(b.target.value).pattern = "x";
  EXPECT_NE(a.to_json(), b.to_json());
  EXPECT_NE(a.to_json().find(R"("node_ids":["n1"])"), std::string::npos);
  EXPECT_NE(a.to_json().find(R"("value":"ops-*")"), std::string::npos);

  EXPECT_EQ(display_name(MessageRole::User), "User");
  EXPECT_EQ(display_name(MessageRole::Tool), "Tool");
  EXPECT_EQ(display_name(MemoryOperation::Created), "Created");
  EXPECT_EQ(display_name(MemoryOperation::Deleted), "Deleted");
  EXPECT_EQ(EventPayload(base::Bytes{}).name(), "Custom");
  EXPECT_EQ(EventPayload(base::Bytes{}).kind(), EventPayload::Kind::Custom);
  EXPECT_EQ(SystemEvent(SystemEvent::HealthCheck{"ok"}).name(), "HealthCheck");
}

}  // namespace
}  // namespace kestovan::types
