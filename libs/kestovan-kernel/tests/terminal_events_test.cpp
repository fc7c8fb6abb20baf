#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "kernel/turn_lock.hpp"
#include "kernel_fixture.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "support/async.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using EventJson = nlohmann::json;
using testing::eventually;
using testing::KernelTest;

struct RecordedFact {
  std::string agent;
  std::string text;
  std::vector<std::string> tags;
  float confidence = 0;
};

// Graph writers that keep the facts written through them.
class FactLog : public GraphMemoryWriter {
 public:
  class Writer : public runtime::agent_loop::GraphMemoryWriter {
   public:
    Writer(FactLog& log, std::string agent) : log_(log), agent_(std::move(agent)) {}
    std::string agent_id() const override { return agent_; }
    asio::awaitable<void> record_fact_with_tags(std::string text, std::vector<std::string> tags,
                                                std::optional<std::string>, base::Uuid, float confidence) override {
      std::lock_guard lock(log_.mutex);
      log_.facts.push_back({agent_, std::move(text), std::move(tags), confidence});
      co_return;
    }
    asio::awaitable<std::optional<runtime::agent_loop::PatternUpsertOutcome>> record_pattern_with_outcome(
        std::string, std::vector<std::string>, std::optional<std::string>, std::optional<std::string>, float) override {
      co_return std::nullopt;
    }
    void fire_write_hook(std::string, std::optional<EventJson>) override {}
    asio::awaitable<std::expected<base::Uuid, std::string>> write_episode(std::vector<std::string>,
                                                                          std::optional<std::string>,
                                                                          std::optional<EventJson>) override {
      co_return std::unexpected(std::string("no episodes here"));
    }

   private:
    FactLog& log_;
    std::string agent_;
  };

  std::shared_ptr<runtime::agent_loop::GraphMemoryWriter> open_with_notify(std::string_view agent) override {
    return std::make_shared<Writer>(*this, std::string(agent));
  }
  std::vector<RecordedFact> snapshot() {
    std::lock_guard lock(mutex);
    return facts;
  }

  std::mutex mutex;
  std::vector<RecordedFact> facts;
};

// An operator terminal with one live session per agent it was told about.
class OneSessionTerminal : public OperatorTerminalRegistry {
 public:
  std::map<types::AgentId, std::string> sessions;
  std::vector<std::filesystem::path> opened_in;

  std::expected<OperatorTerminalSnapshot, std::string> agent_snapshot_for_agent(const types::AgentId& a) override {
    auto it = sessions.find(a);
    if (it == sessions.end()) return std::unexpected(std::string("no operator terminal session for this agent"));
    return OperatorTerminalSnapshot{it->second, a.to_string(), "assist", "/tmp", "/bin/sh", true, {"$ ls"}, false};
  }
  std::expected<AgentCommandProposal, std::string> propose_agent_command(
      std::string_view session, const types::AgentId& a, std::string_view command,
      std::optional<std::string> rationale) override {
    AgentCommandProposal p;
    p.id = "otc-1";
    p.session_id = std::string(session);
    p.agent_id = a.to_string();
    p.command = std::string(command);
    p.rationale = std::move(rationale);
    p.classification = {"low", "read", ""};
    p.status = "pending";
    p.created_at_unix_ms = 7;
    return p;
  }
  std::expected<std::string, std::string> resolve_session_for_propose(const types::AgentId& a,
                                                                      std::optional<std::string> wanted,
                                                                      std::filesystem::path cwd) override {
    if (wanted) return *wanted;
    if (auto it = sessions.find(a); it != sessions.end()) return it->second;
    opened_in.push_back(cwd);
    return sessions[a] = "new-session";
  }
};

class TerminalEventsTest : public KernelTest {
 protected:
  template <class Awaitable>
  auto run(Awaitable a) {
    return kestovan::test::run_on(pool_, std::move(a));
  }

  // An agent whose session holds the given messages.
  types::AgentId agent_with(std::shared_ptr<DuskwellKernel>& k, const std::string& name,
                            std::vector<types::Message> messages) {
    types::AgentManifest m;
    m.name = name;
    auto id = k->spawn_agent_with_parent(m, std::nullopt).value();
    auto session = k->memory()->sessions().get_session(k->registry().get(id)->session_id).value().value();
    session.messages = std::move(messages);
    EXPECT_TRUE(k->memory()->sessions().save_session(session).has_value());
    return id;
  }
  std::vector<types::Message> messages_of(std::shared_ptr<DuskwellKernel>& k, const types::AgentId& id) {
    return k->memory()->sessions().get_session(k->registry().get(id)->session_id).value().value().messages;
  }
  static runtime::TerminalCommandEvent event(std::string action, std::string command) {
    runtime::TerminalCommandEvent e;
    e.action = std::move(action);
    e.proposal_id = "otc-1";
    e.session_id = "s1";
    e.command = std::move(command);
    e.status = "pending";
    e.recorded_at_unix_ms = 5;
    return e;
  }
  // The graph-memory write notices on the bus.
  std::vector<types::SystemEventAlternatives::GraphMemoryWrite> notices(std::shared_ptr<DuskwellKernel>& k) {
    std::vector<types::SystemEventAlternatives::GraphMemoryWrite> out;
    for (const auto& e : run(k->event_bus()->history(1000))) {
      const auto* sys = std::get_if<types::SystemEvent>(&e.payload.value);
      if (sys == nullptr) continue;
      if (const auto* w = sys->get_if<types::SystemEventAlternatives::GraphMemoryWrite>()) out.push_back(*w);
    }
    return out;
  }

  asio::thread_pool pool_{2};
};

TEST_F(TerminalEventsTest, EventsLandOnTheLastAssistantMessageAsFactsAndAsNotices) {
  auto k = boot();
  auto facts = std::make_shared<FactLog>();
  k->services().graph_writer = facts;
  auto h = k->kernel_handle();
  const auto id = agent_with(k, "ops",
                             {types::Message::user("hi"), types::Message::assistant("first"),
                              types::Message::user("again"), types::Message::assistant("last")});

  auto proposed = event("proposed", std::string(300, 'x'));
  auto executed = event("executed", "ls");
  executed.exit_code = 0;
  executed.stdout_tail = {"a.txt"};
  ASSERT_TRUE(run(h->record_operator_terminal_command_event("ops", proposed)).has_value());
  ASSERT_TRUE(run(h->record_operator_terminal_command_event(id.to_string(), executed)).has_value());

  const auto messages = messages_of(k, id);
  EXPECT_FALSE(messages[1].host_meta);
  ASSERT_TRUE(messages[3].host_meta);
  const EventJson& events = (*messages[3].host_meta)["operator_terminal_events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["action"], "proposed");
  EXPECT_FALSE(events[0].contains("exit_code") || events[0].contains("risk") || events[0].contains("duration_ms") ||
               events[0].contains("execution_error"));
  EXPECT_EQ(events[0]["stdout_tail"], EventJson::array());
  EXPECT_EQ(events[1]["exit_code"], 0);

  ASSERT_TRUE(eventually([&] { return facts->snapshot().size() == 2; }));
  const auto written = facts->snapshot();
  for (const auto& f : written) {
    EXPECT_EQ(f.agent, id.to_string());
    EXPECT_EQ(f.tags, std::vector<std::string>{"terminal:command"});
    EXPECT_FLOAT_EQ(f.confidence, 0.9f);
  }
  // The fact text keeps the event's own key order.
  EXPECT_EQ(written[1].text.rfind(R"({"action":"executed","proposal_id":"otc-1",)", 0), 0u) << written[1].text;

  const auto sent = notices(k);
  ASSERT_EQ(sent.size(), 2u);
  std::set<std::string> summaries;
  for (const auto& n : sent) {
    EXPECT_EQ(n.kind, "terminal_command");
    EXPECT_EQ(n.agent_id, id);
    EXPECT_EQ(n.provenance->node_kind, "semantic");
    EXPECT_EQ(n.provenance->reason, "operator_terminal_command");
    EXPECT_EQ(n.provenance->tool_name, "terminal_propose_command");
    EXPECT_TRUE(n.provenance->node_ids.empty());
    summaries.insert(n.provenance->summary.value());
  }
  // The command is cut to 120 bytes.
  EXPECT_EQ(summaries, (std::set<std::string>{"Terminal proposed: " + std::string(120, 'x'), "Terminal executed: ls"}));
}

TEST_F(TerminalEventsTest, WithoutAnAssistantMessageOrAnAgentOnlyTheFactAndNoticeRemain) {
  auto k = boot();
  auto facts = std::make_shared<FactLog>();
  k->services().graph_writer = facts;
  auto h = k->kernel_handle();
  const auto id = agent_with(k, "quiet", {types::Message::user("only me")});
  const auto ghost = types::AgentId::generate();
  // A multi-byte character across the 120-byte mark is left out whole.
  const std::string command = std::string(119, 'y') + "\u00e9tc";
  ASSERT_TRUE(run(h->record_operator_terminal_command_event("quiet", event("proposed", command))).has_value());
  ASSERT_TRUE(run(h->record_operator_terminal_command_event(ghost.to_string(), event("failed", "x"))).has_value());
  EXPECT_FALSE(messages_of(k, id)[0].host_meta);
  ASSERT_TRUE(eventually([&] { return facts->snapshot().size() == 2; }));
  const auto sent = notices(k);
  ASSERT_EQ(sent.size(), 2u);
  bool cut_seen = false;
  for (const auto& n : sent) cut_seen |= n.provenance->summary == "Terminal proposed: " + std::string(119, 'y');
  EXPECT_TRUE(cut_seen);

  EXPECT_EQ(run(h->record_operator_terminal_command_event("nobody", event("proposed", "ls"))).error(),
            "Agent not found: nobody");
}

TEST_F(TerminalEventsTest, AnEventDuringTheAgentsTurnIsAppliedOnceTheTurnIsDone) {
  auto k = boot();
  auto h = k->kernel_handle();
  const auto id = agent_with(k, "busy", {types::Message::user("q"), types::Message::assistant("a")});
  std::promise<void> release;
  std::promise<void> holding;
  // A turn holds the lock and then saves its own version of the session.
  auto turn = asio::co_spawn(
      pool_,
      [&]() -> asio::awaitable<void> {
        auto held = co_await acquire_agent_turn_lock(k->turn_state(), id);
        holding.set_value();
        release.get_future().wait();
        auto session = k->memory()->sessions().get_session(k->registry().get(id)->session_id).value().value();
        session.messages.push_back(types::Message::user("q2"));
        session.messages.push_back(types::Message::assistant("a2"));
        (void)k->memory()->sessions().save_session(session);
      },
      asio::use_future);
  holding.get_future().wait();
  // Returns without waiting for the turn.
  ASSERT_TRUE(run(h->record_operator_terminal_command_event("busy", event("proposed", "ls"))).has_value());
  EXPECT_FALSE(messages_of(k, id)[1].host_meta);
  release.set_value();
  turn.get();
  ASSERT_TRUE(eventually([&] {
    auto m = messages_of(k, id);
    return m.size() == 4 && m[3].host_meta && (*m[3].host_meta)["operator_terminal_events"].size() == 1;
  }));
}

TEST_F(TerminalEventsTest, TerminalOperationsNeedTheTerminalAndResolveTheAgent) {
  auto k = boot();
  auto h = k->kernel_handle();
  const auto id = agent_with(k, "worker", {});
  EXPECT_EQ(h->operator_terminal_snapshot_json("nobody").error(), "operator terminal not enabled");
  EXPECT_EQ(h->operator_terminal_propose_command("s", "nobody", "ls", std::nullopt).error(),
            "operator terminal not enabled");
  EXPECT_EQ(h->operator_terminal_propose_for_agent("nobody", "ls", std::nullopt, std::nullopt).error(),
            "operator terminal not enabled");

  auto terminal = std::make_shared<OneSessionTerminal>();
  k->services().operator_terminal = terminal;
  EXPECT_EQ(h->operator_terminal_snapshot_json("nobody").error(), "Agent not found: nobody");
  const auto ghost = types::AgentId::generate().to_string();
  EXPECT_EQ(h->operator_terminal_snapshot_json(ghost).error(), "no operator terminal session for this agent");
  EXPECT_EQ(h->operator_terminal_propose_for_agent(ghost, "ls", std::nullopt, std::nullopt).error(),
            "agent not found: " + ghost);

  auto proposal = h->operator_terminal_propose_for_agent("worker", "ls -la", "look around", std::nullopt);
  ASSERT_TRUE(proposal) << proposal.error();
  EXPECT_EQ(*proposal, EventJson::parse(R"({"id":"otc-1","session_id":"new-session","agent_id":")" + id.to_string() +
                                        R"(","command":"ls -la","rationale":"look around",
                                   "classification":{"risk":"low","category":"read","notes":""},
                                   "status":"pending","created_at_unix_ms":7})"));
  ASSERT_EQ(terminal->opened_in.size(), 1u);
  EXPECT_EQ(terminal->opened_in[0], std::filesystem::path(*k->registry().get(id)->manifest.workspace));

  const auto snapshot = h->operator_terminal_snapshot_json("worker").value();
  EXPECT_EQ(snapshot["session_id"], "new-session");
  EXPECT_EQ(snapshot["tail_lines"], EventJson({"$ ls"}));
  EXPECT_EQ(h->operator_terminal_propose_command("s9", "worker", "pwd", std::nullopt).value()["rationale"], nullptr);
}

// Audit entries as the trail receives them.
class AuditEntries : public AuditLog {
 public:
  struct Entry {
    std::string agent, detail, outcome;
    AuditAction action;
  };
  std::vector<Entry> entries;
  std::string record(std::string_view agent, AuditAction action, std::string_view detail,
                     std::string_view outcome) override {
    entries.push_back({std::string(agent), std::string(detail), std::string(outcome), action});
    return "hash";
  }
};

TEST_F(TerminalEventsTest, GuardDecisionsAreAuditedAndTelemetryLinesAppended) {
  auto k = boot();
  auto audit = std::make_shared<AuditEntries>();
  k->services().audit = audit;
  auto h = k->kernel_handle();
  const std::string long_detail(1500, 'd');
  // A two-byte character straddling byte 1200 is left out whole.
  const std::string straddling = std::string(1199, 'e') + "\u00e9" + "tail";
  h->record_shell_guard_event(std::nullopt, "pid_enforce", long_detail, "denied");
  h->record_shell_guard_event("agent-7", "path_warn", straddling, "warn_only");
  ASSERT_EQ(audit->entries.size(), 2u);
  EXPECT_EQ(audit->entries[0].agent, "unknown");
  EXPECT_EQ(audit->entries[0].action, AuditAction::ShellExec);
  EXPECT_EQ(audit->entries[0].detail, "shell_guard:pid_enforce");
  EXPECT_EQ(audit->entries[0].outcome, "denied: " + std::string(1200, 'd'));
  EXPECT_EQ(audit->entries[1].agent, "agent-7");
  EXPECT_EQ(audit->entries[1].outcome, "warn_only: " + std::string(1199, 'e'));

  const auto dir = k->config().home_dir / "product_telemetry";
  h->append_product_telemetry_jsonl("bad/name.jsonl", EventJson{{"n", 1}});
  h->append_product_telemetry_jsonl("bad name.jsonl", EventJson{{"n", 1}});
  EXPECT_FALSE(std::filesystem::exists(dir / "bad") || std::filesystem::exists(dir / "bad name.jsonl"));
  h->append_product_telemetry_jsonl("loop.jsonl", EventJson{{"n", 1}, {"day", "1999-01-01"}});
  h->append_product_telemetry_jsonl("loop.jsonl", EventJson{{"n", 2}});
  std::ifstream in(dir / "loop.jsonl");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(EventJson::parse(first)["day"], "1999-01-01");
  EXPECT_EQ(EventJson::parse(second)["day"].get<std::string>().size(), 10u);
}

}  // namespace
}  // namespace kestovan::kernel
