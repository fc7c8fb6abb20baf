#include <gtest/gtest.h>

#include <fstream>

#include "kestovan/types/config/speech_terminal.hpp"
#include "kestovan/types/config/web_sections.hpp"
#include "support/temp_dir.hpp"
#include "support/values.hpp"

namespace kestovan::types {
namespace {

using kestovan::test::read_toml;

namespace fs = std::filesystem;

TEST(WebSectionsTest, DefaultsAndPartialTables) {
  WebConfig w = read_toml<WebConfig>("search_provider = \"searxng\"");
  EXPECT_EQ(w.search_provider, SearchProvider::Searxng);
  WebConfig def;
  def.search_provider = SearchProvider::Searxng;
  EXPECT_EQ(w, def);
  EXPECT_EQ(w.searxng.url, "");

  TavilySearchConfig t = read_toml<WebConfig>("[tavily]\nmax_results = 10").tavily;
  EXPECT_EQ(t, (TavilySearchConfig{"TAVILY_API_KEY", "basic", 10, true}));
  EXPECT_EQ(read_toml<WebConfig>("search_provider = \"duck_duck_go\"").search_provider, SearchProvider::DuckDuckGo);

  EXPECT_EQ(read_toml<BrowserConfig>(""), BrowserConfig{});
  DockerSandboxConfig d = read_toml<DockerSandboxConfig>("mode = \"non_main\"\nscope = \"agent\"");
  EXPECT_EQ(d.mode, DockerSandboxMode::NonMain);
  EXPECT_EQ(d.scope, DockerScope::Agent);
  EXPECT_EQ(d.tmpfs, (std::vector<std::string>{"/tmp:size=64m"}));
  EXPECT_EQ(d.image, "python:3.12-slim");
}

TEST(WebSectionsTest, JsonFormNestsTheSubRecords) {
  EXPECT_EQ(base::to_json(WebConfig{}),
            R"({"search_provider":"auto","cache_ttl_minutes":15,)"
            R"("brave":{"api_key_env":"BRAVE_API_KEY","max_results":5,"country":"","search_lang":"","freshness":""},)"
            R"("tavily":{"api_key_env":"TAVILY_API_KEY","search_depth":"basic","max_results":5,"include_answer":true},)"
            R"("perplexity":{"api_key_env":"PERPLEXITY_API_KEY","model":"sonar"},"searxng":{"url":""},)"
            R"("fetch":{"max_chars":50000,"max_response_bytes":10485760,"timeout_secs":30,"readability":true,)"
            R"("ssrf_allowed_hosts":[]}})");
  EXPECT_EQ(
      base::to_json(BrowserConfig{}),
      R"({"enabled":true,"headless":true,"default_mode":"headless","attach_port":9222,"viewport_width":1280,)"
      R"("viewport_height":720,"timeout_secs":30,"idle_timeout_secs":300,"max_sessions":5,"chromium_path":null})");
}

TEST(SpeechTerminalSectionsTest, Defaults) {
  TtsConfig t = read_toml<TtsConfig>("");
  EXPECT_EQ(t, TtsConfig{});
  EXPECT_EQ(t.openai.voice, "alloy");
  EXPECT_FLOAT_EQ(t.openai.speed, 1.0f);
  EXPECT_EQ(t.elevenlabs.voice_id, "21m00Tcm4TlvDq8ikWAM");

  TerminalConfig term = read_toml<TerminalConfig>("[agent_write]\nmode = \"execute_on_approve\"");
  EXPECT_EQ(term.agent_write, (TerminalAgentWriteConfig{false, "execute_on_approve", true}));
  EXPECT_EQ(term.operator_, TerminalOperatorConfig{});
  EXPECT_EQ(term.agent_read.prompt_tail_bytes, 4096u);
  EXPECT_EQ(term.max_scrollback_bytes, 262144u);
}

class LocalVoiceReadinessTest : public ::testing::Test {
 protected:
  kestovan::test::TempDir dir;
  fs::path touch(const std::string& name) {
    fs::path p = dir / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
};

TEST_F(LocalVoiceReadinessTest, KokoroNeedsModelAndVoiceFile) {
  KokoroConfig k{.enabled = true, .model_path = touch("kokoro.onnx"), .voices_dir = dir / "voices"};
  EXPECT_FALSE(k.assets_ready());  // no af_heart.bin yet
  touch("voices/af_heart.bin");
  EXPECT_TRUE(k.assets_ready());
  k.enabled = false;
  EXPECT_FALSE(k.assets_ready());
}

TEST_F(LocalVoiceReadinessTest, PiperUsesCustomVoiceWhenPresent) {
  LocalVoiceConfig v;
  v.piper_binary = touch("piper");
  v.custom_voices_dir = dir / "custom";
  v.custom_piper_voice = "mine";
  EXPECT_EQ(v.active_piper_voice(), std::nullopt);  // custom file missing, no piper_voice
  EXPECT_FALSE(v.piper_ready_with_active_voice());

  v.piper_voice = dir / "missing.onnx";
  EXPECT_EQ(v.active_piper_voice(), dir / "missing.onnx");
  EXPECT_FALSE(v.piper_ready_with_active_voice());

  fs::path custom = touch("custom/mine.onnx");
  EXPECT_EQ(v.active_piper_voice(), custom);
  EXPECT_TRUE(v.piper_ready_with_active_voice());
  EXPECT_TRUE(v.local_tts_ready());

  v.enabled = false;  // disables Piper, not Kokoro
  EXPECT_FALSE(v.piper_ready_with_active_voice());
  v.kokoro = KokoroConfig{.enabled = true, .model_path = touch("k.onnx"), .voices_dir = dir.path()};
  touch("af_heart.bin");
  EXPECT_TRUE(v.local_tts_ready());
}

TEST_F(LocalVoiceReadinessTest, DefaultRecordDependsOnlyOnSay) {
  EXPECT_EQ(LocalVoiceConfig{}.local_tts_ready(), fs::is_regular_file("/usr/bin/say"));
}

}  // namespace
}  // namespace kestovan::types
