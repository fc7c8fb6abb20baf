// "[learn]" chat messages staged as skill drafts, reported in the turn's final frame.

#include "ws/skill_draft.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "chat_kernel.hpp"
#include "ws_client.hpp"

namespace kestovan::api::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SkillDraftWs : public ::testing::Test {
 protected:
  kestovan::test::TempHome home;
  std::shared_ptr<ChatKernel> kernel = std::make_shared<ChatKernel>(home.data_home());
  std::unique_ptr<ApiServer> server;
  types::AgentId agent = kernel->add_agent("scout");

  void SetUp() override {
    RouterOptions o;
    o.rate_limit.burst = 1'000'000;
    server = std::make_unique<ApiServer>(kernel, std::move(o));
  }
  // One turn whose reply is `reply`; the final frame.
  Json turn(WsClient& ws, const std::string& message, const std::string& reply) {
    kernel->script.events = {{0ms, llm::TextDelta{reply}},
                             {0ms, llm::ContentComplete{types::StopReason::EndTurn, {10, 2, 0, 0}}}};
    kernel->script.result = loop_result(reply, 10, 2);
    ws.send(Json{{"type", "message"}, {"content", message}});
    for (;;) {
      auto f = ws.read();
      if (f.is_null() || f["type"] == "response" || f["type"] == "silent_complete") return f;
    }
  }
  std::size_t drafts() const {
    std::error_code ec;
    auto dir = home.data_home() / "skills" / "staging";
    return fs::exists(dir, ec) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})) : 0u;
  }
};

TEST_F(SkillDraftWs, ALearnMessageStagesItsExchangeAndTheFinalFrameNamesIt) {
  WsClient ws(server->port(), "/api/agents/" + agent.to_string() + "/ws");
  ASSERT_EQ(ws.status(), 101);

  auto f = turn(ws, "  [LEARN] rotate the logs", "Done: logs rotated.");
  ASSERT_EQ(f["type"], "response");
  ASSERT_TRUE(f.contains("skill_draft_path")) << f.dump();
  const fs::path path = f["skill_draft_path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), home.data_home() / "skills" / "staging");
  auto text = slurp(path);
  EXPECT_NE(text.find("## User message\n\n[LEARN] rotate the logs"), std::string::npos) << text;
  EXPECT_NE(text.find("## Assistant\n\nDone: logs rotated."), std::string::npos) << text;

  // The prefix must begin the message.
  auto later = turn(ws, "please [learn] this", "ok");
  EXPECT_FALSE(later.contains("skill_draft_path"));
  EXPECT_EQ(drafts(), 1u);

  // A silent reply still leaves a draft, with nothing from the assistant.
  auto silent = turn(ws, "[learn]", "NO_REPLY");
  ASSERT_EQ(silent["type"], "silent_complete");
  ASSERT_TRUE(silent.contains("skill_draft_path"));
  auto silent_text = slurp(silent["skill_draft_path"].get<std::string>());
  EXPECT_EQ(silent_text.find("NO_REPLY"), std::string::npos) << silent_text;
  EXPECT_EQ(drafts(), 2u);
}

TEST_F(SkillDraftWs, AFailedWriteLeavesTheTurnWhole) {
  std::ofstream(home.data_home() / "skills") << "a file where the folder should be";
  WsClient ws(server->port(), "/api/agents/" + agent.to_string() + "/ws");
  ASSERT_EQ(ws.status(), 101);
  auto f = turn(ws, "[learn] tidy up", "tidied");
  EXPECT_EQ(f["type"], "response");
  EXPECT_EQ(f["content"], "tidied");
  EXPECT_FALSE(f.contains("skill_draft_path"));
  EXPECT_FALSE(ws::skill_draft_path_for_learn_message(home.data_home(), "[learn] x", "y", "a", false));
}

}  // namespace
}  // namespace kestovan::api::test
