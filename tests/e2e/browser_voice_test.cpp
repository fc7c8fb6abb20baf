// The browser and speech through the real daemon: the fake model drives browser_navigate,
// browser_screenshot and text_to_speech in one turn and the links they answer are served; a
// spoken WAV posted to the upload route comes back with its transcript.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api_daemon.hpp"
#include "kestovan/base/child_process.hpp"

namespace kestovan::e2e {
namespace {

using Json = nlohmann::json;
using test::FakeReply;
using test::ScriptedResponse;


TEST(BrowserVoiceDaemon, BrowserAndSpeechToolsAndAVoiceUpload) {
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/espeak-ng"))
    GTEST_SKIP() << "chromium and espeak-ng are needed";
  test::FakeProvider provider;
  test::HttpTestServer site;
  site.replace("GET", "/page",
               ScriptedResponse::text(200, "<html><head><title>E2E Page</title></head><body><main><h1>Hi</h1>"
                                           "<p>Browser text</p></main></body></html>",
                                      "text/html"));
  provider.server().replace("POST", "/v1/audio/speech", ScriptedResponse::text(200, "ID3-fake-mp3", "audio/mpeg"));
  provider.server().replace("POST", "/v1/audio/transcriptions",
                            ScriptedResponse::json(200, R"({"text":"hello from espeak"})"));
  provider.push(FakeReply::tool_call("browser_navigate", {{"url", site.base_url() + "/page"}}, "call_n"));
  provider.push(FakeReply::tool_call("browser_screenshot", Json::object(), "call_s"));
  provider.push(FakeReply::tool_call("text_to_speech", {{"text", "Hello there"}}, "call_t"));
  provider.push(FakeReply::text("Browsed and spoke"));

  const std::string config = fake_model_config(provider) + "\n[provider_urls]\nopenai = \"" +
                             provider.openai_base_url() +
                             "\"\n\n[web.fetch]\nssrf_allowed_hosts = [\"127.0.0.1\"]\n\n[browser]\nchromium_path = "
                             "\"/usr/bin/chromium\"\n\n[tts]\nenabled = true\n";
  auto daemon = std::make_unique<ApiDaemon>(std::map<std::string, std::string>{{"E2E_FAKE_KEY", "fake-key"}, {"OPENAI_API_KEY", "sk-e2e"}}, config);
  ApiDaemon& d = *daemon;
  const std::string home = d.root.path().string();
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();
  ASSERT_FALSE(agent.empty());

  auto reply = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"Browse and speak"})");
  ASSERT_EQ(reply.status, 200) << reply.body << d.daemon->log();
  EXPECT_NE(reply.body.find("Browsed and spoke"), std::string::npos) << reply.body;
  auto results = tool_results(provider);
  ASSERT_EQ(results.size(), 3u) << d.daemon->log();
  EXPECT_TRUE(results[0].starts_with("Navigated to: " + site.base_url() + "/page\nTitle: E2E Page\nBrowser mode: headless"))
      << results[0];
  EXPECT_NE(results[0].find("Browser text"), std::string::npos);

  auto shot = Json::parse(results[1], nullptr, false);
  ASSERT_TRUE(shot.is_object()) << results[1];
  ASSERT_EQ(shot["image_urls"].size(), 1u) << shot;
  auto png = d.get(shot["image_urls"][0].get<std::string>());
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  EXPECT_EQ(png.header("content-type").value_or(""), "image/png");

  auto speech = Json::parse(results[2], nullptr, false);
  ASSERT_TRUE(speech.is_object()) << results[2];
  EXPECT_EQ(speech["provider"], "openai");
  ASSERT_TRUE(speech["audio_url"].is_string()) << speech;
  auto audio = d.get(speech["audio_url"].get<std::string>());
  EXPECT_EQ(audio.status, 200);
  EXPECT_EQ(audio.body, "ID3-fake-mp3");

  // A spoken WAV through the upload route: the transcript comes back with it.
  const auto wav = d.root.path() / "spoken.wav";
  auto spoken = base::run_child(base::ChildSpec{.program = "/usr/bin/espeak-ng",
                                                .args = {"-w", wav.string(), "hello from espeak"},
                                                .env = base::current_environment()});
  ASSERT_TRUE(spoken.success());
  std::ifstream in(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string body = "--B1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"voice.wav\"\r\nContent-Type: "
                           "audio/wav\r\n\r\n" +
                           bytes + "\r\n--B1--\r\n";
  auto up = d.send("POST", "/api/agents/" + agent + "/upload", body, "multipart/form-data; boundary=B1");
  ASSERT_EQ(up.status, 201) << up.body << d.daemon->log();
  auto stored = Json::parse(up.body, nullptr, false);
  EXPECT_EQ(stored["transcription"], "hello from espeak") << up.body << d.daemon->log();
  auto sent = provider.server().requests_to("/v1/audio/transcriptions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(bytes.substr(0, 64)), std::string::npos);

  // The daemon killed outright takes its browser with it.
  daemon.reset();
  auto browsers_left = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(cmd)), {});
      if (text.find(home + "/tmp/kestovan-browser-") != std::string::npos) ++n;
    }
    return n;
  };
  for (int i = 0; i < 100 && browsers_left() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(browsers_left(), 0);
}

}  // namespace
}  // namespace kestovan::e2e
