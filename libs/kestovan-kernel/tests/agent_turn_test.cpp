#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "kestovan/base/file.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using runtime::agent_loop::AgentLoopOutcome;
using testing::TurnTest;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(TurnTest, ATurnThroughTheSendEntryLeavesEveryRecord) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("scout");
  const fs::path ws(*kernel->registry().get(id)->manifest.workspace);
  ASSERT_TRUE(base::write_file_atomic(ws / "SOUL.md", "Soul: answer like a lighthouse keeper."));
  auto events = kernel->event_bus()->subscribe_all();

  provider.push(test::FakeReply::text("The lamp is lit."));
  auto result = send(id, "Is the lamp lit?");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->response, "The lamp is lit.");
  EXPECT_EQ(result->outcome, AgentLoopOutcome::Completed);

  // The model saw the expanded prompt: identity file and the date line with a numeric offset.
  ASSERT_EQ(provider.model_calls().size(), 1u);
  const std::string system = provider.body(0)["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("Soul: answer like a lighthouse keeper."), std::string::npos);
  EXPECT_TRUE(std::regex_search(system, std::regex(R"(\(\d{4}-\d{2}-\d{2} \d{2}:\d{2} [+-]\d{2}:\d{2}\))")));
  EXPECT_EQ(provider.model_calls()[0].header("Authorization"), "Bearer turn-secret");

  // Session saved once with the turn's figures on its last assistant message.
  memory::Session s = stored_session(id);
  ASSERT_GE(s.messages.size(), 2u);
  EXPECT_EQ(s.messages.back().role, types::Role::Assistant);
  ASSERT_TRUE(s.messages.back().host_meta);
  EXPECT_EQ((*s.messages.back().host_meta)["input_tokens"], 12);
  EXPECT_EQ((*s.messages.back().host_meta)["output_tokens"], 7);

  // Ledger rows, canonical session, mirror and daily log.
  EXPECT_EQ(count_rows("usage_events", id), 1);
  EXPECT_EQ(count_rows("eco_compression_events", id), 1);
  auto canonical = kernel->memory()->sessions().canonical_context(id);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->second.size(), s.messages.size());
  EXPECT_TRUE(fs::exists(ws / "sessions" / (s.id.to_string() + ".jsonl")));
  bool logged = false;
  for (const auto& f : fs::directory_iterator(ws / "memory"))
    if (f.path().extension() == ".md" && read_file(f.path()).find("\nThe lamp is lit.\n\n") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);

  // The entry's bookkeeping: statistics, audit, notification, no turn left in flight.
  auto entry = kernel->registry().get(id);
  EXPECT_EQ(entry->turn_stats.turns_ok, 1u);
  EXPECT_EQ(entry->state, types::AgentState::Running);
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_EQ(audit()[0].detail, "tokens_in=12, tokens_out=7");
  EXPECT_EQ(audit()[0].outcome, "ok");
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
  bool notified = false;
  while (auto e = events.try_recv())
    if (auto* sys = std::get_if<types::SystemEvent>(&e->payload.value))
      if (auto* reply = std::get_if<types::SystemEventAlternatives::AgentAssistantReply>(&sys->value))
        notified = reply->message_preview == "The lamp is lit." && reply->agent_name == "scout";
  EXPECT_TRUE(notified);

  // A second turn carries the first exchange in its history.
  provider.push(test::FakeReply::text("Still lit."));
  ASSERT_TRUE(send(id, "And now?"));
  ASSERT_TRUE(testing::eventually([&] { return provider.model_calls().size() == 2; }));
  const auto msgs = provider.body(1)["messages"];
  bool saw_first_reply = false;
  for (const auto& m : msgs)
    if (m["role"] == "assistant" && m["content"].is_string() && m["content"] == "The lamp is lit.")
      saw_first_reply = true;
  EXPECT_TRUE(saw_first_reply) << msgs.dump();
}

}  // namespace
}  // namespace kestovan::kernel
