// Spoken chat replies over the agent WebSocket, spoken by a fake `piper` script as a real
// child process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat_kernel.hpp"
#include "ws_client.hpp"

namespace kestovan::api::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class SpokenReplyTest : public ::testing::Test {
 protected:
  kestovan::test::TempHome home;
  std::shared_ptr<ChatKernel> kernel = std::make_shared<ChatKernel>(home.data_home());
  std::unique_ptr<ApiServer> server;
  types::AgentId agent = kernel->add_agent("speaker");

  void SetUp() override {
    RouterOptions o;
    o.rate_limit.burst = 1'000'000;
    server = std::make_unique<ApiServer>(kernel, std::move(o));
  }
  void piper(const std::string& body) {
    const fs::path bin = home.home() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "piper") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / "piper", fs::perms::owner_all);
    std::ofstream(home.home() / "voice.onnx") << "model";
    kernel->edit_config([&](types::KernelConfig& c) {
      c.local_voice.piper_binary = bin / "piper";
      c.local_voice.piper_voice = home.home() / "voice.onnx";
    });
  }
  Json turn(std::string reply, bool voice) {
    kernel->script.events = {{std::chrono::milliseconds(0), llm::TextDelta{reply}}};
    kernel->script.result = loop_result(reply, 1, 1);
    WsClient ws(server->port(), "/api/agents/" + agent.to_string() + "/ws");
    EXPECT_EQ(ws.status(), 101);
    ws.send(Json{{"type", "message"}, {"content", "say it"}, {"voice_reply", voice}});
    auto frames = ws.read_until(reply == "NO_REPLY" ? "silent_complete" : "response");
    return frames.empty() ? Json() : frames.back();
  }
};

TEST_F(SpokenReplyTest, PiperSpeaksTheReplyIntoAnUpload) {
  piper("cat > /dev/null; head -c 2048 /dev/zero > \"$4\"");
  auto frame = turn("Hello there.", true);
  EXPECT_EQ(frame["voice_reply_provider"], "piper");
  const std::string url = frame["voice_reply_audio_url"];
  ASSERT_TRUE(url.starts_with("/api/uploads/")) << frame.dump();
  EXPECT_FALSE(frame.contains("voice_reply_error"));
  auto audio = get(server->port(), url);
  EXPECT_EQ(audio.status, 200);
  EXPECT_EQ(audio.body.size(), 2048u);

  // Not asked for, or nothing to say: no voice members at all.
  for (auto [reply, voice] : std::vector<std::pair<std::string, bool>>{{"Hello.", false}, {"NO_REPLY", true}}) {
    auto quiet = turn(reply, voice);
    for (const char* key : {"voice_reply_audio_url", "voice_reply_provider", "voice_reply_error"})
      EXPECT_FALSE(quiet.contains(key)) << reply << " " << key;
  }
}

TEST_F(SpokenReplyTest, FailuresAreReportedInTheFrame) {
  auto unready = turn("Hi.", true);
  EXPECT_EQ(
      unready["voice_reply_error"],
      "local TTS not ready: no Piper bundle and no macOS `say` available \xE2\x80\x94 see /api/system/local-voice");
  piper("echo 'voice model is corrupt' >&2; exit 2");
  auto failed = turn("Hi.", true);
  EXPECT_EQ(failed["voice_reply_error"],
            "local TTS unavailable \xE2\x80\x94 piper: piper exited with exit status: 2: voice model is corrupt\n");
  EXPECT_FALSE(failed.contains("voice_reply_audio_url"));
  EXPECT_EQ(failed["content"], "Hi.");  // the reply itself is unaffected
}

}  // namespace
}  // namespace kestovan::api::test
