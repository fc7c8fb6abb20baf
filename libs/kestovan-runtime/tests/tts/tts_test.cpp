// The local speech cascade and the Piper runner against fake `piper` scripts run as real
// children: output size limits, a failing engine's error text, the time limit, and what the
// child's environment and temporary folder hold.

#include "kestovan/runtime/tts/tts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kestovan/base/file.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_test_util.hpp"

namespace kestovan::runtime::tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PiperTest : public ::testing::Test {
 protected:
  kestovan::test::TempDir dir;
  tools::test_util::IoThread io;
  types::LocalVoiceConfig voice;

  void SetUp() override {
    std::ofstream(dir.path() / "voice.onnx") << "model";
    voice.piper_voice = dir.path() / "voice.onnx";
  }
  // A fake piper: `body` runs with $2 the model and $4 the output file.
  void piper(const std::string& body) {
    const fs::path p = dir.path() / "bin" / "piper";
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    voice.piper_binary = p;
  }
  std::expected<TtsResult, std::string> speak(std::string text, LocalTtsOptions o = {}) {
    return io.run(synthesize_local_tts(std::move(text), voice, o));
  }
};

TEST_F(PiperTest, OutputSizesAtTheLimits) {
  piper("cat > /dev/null; head -c 44 /dev/zero > \"$4\"");
  auto ok = speak("one two three four five six");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->audio.size(), 44u);
  EXPECT_EQ(ok->provider, "piper");
  EXPECT_EQ(ok->format, "wav");
  EXPECT_EQ(ok->duration_estimate_ms, 2400u);
  EXPECT_EQ(estimate_duration_ms("hi"), 500u);

  piper("cat > /dev/null; head -c 43 /dev/zero > \"$4\"");
  EXPECT_EQ(speak("hi").error(), "local TTS unavailable \xE2\x80\x94 piper: piper produced empty / truncated audio");
  piper("head -c 10485761 /dev/zero > \"$4\"");
  EXPECT_EQ(speak("hi").error(), "local TTS unavailable \xE2\x80\x94 piper: Piper output too large");
}

TEST_F(PiperTest, AFailingEngineReportsTheStartOfItsErrors) {
  piper("head -c 1000 /dev/zero | tr '\\0' 'e' >&2; exit 3");
  auto r = io.run(synthesize_piper_local("hello", voice));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "piper exited with exit status: 3: " + std::string(400, 'e'));
  EXPECT_EQ(io.run(synthesize_piper_local("  ", voice)).error(), "Text cannot be empty");
}

TEST_F(PiperTest, TheChildRunsBoxed) {
  ::setenv("KESTOVAN_TTS_TEST_SECRET", "hunter2", 1);
  // The engine reads the text, then reports its environment and working folder as "audio".
  piper("cat > \"$TMPDIR/text\"; { env; echo cwd=$(pwd); cat \"$TMPDIR/text\"; head -c 64 /dev/zero; } > \"$4\"");
  auto r = speak("spoken words");
  ::unsetenv("KESTOVAN_TTS_TEST_SECRET");
  ASSERT_TRUE(r) << r.error();
  const std::string& out = r->audio;
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_NE(out.find("spoken words"), std::string::npos);
  const auto tmp_at = out.find("TMPDIR=");
  ASSERT_NE(tmp_at, std::string::npos);
  const std::string tmp = out.substr(tmp_at + 7, out.find('\n', tmp_at) - tmp_at - 7);
  EXPECT_NE(out.find("cwd=" + tmp), std::string::npos);
  EXPECT_NE(tmp.find("kestovan-piper-"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp));  // removed with the engine's files
  EXPECT_NE(out.find("LD_LIBRARY_PATH=" + (dir.path() / "bin").string()), std::string::npos);
}

TEST_F(PiperTest, AHangingEngineIsStoppedAtTheTimeLimit) {
  piper("exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto r = io.run(synthesize_piper_local("hello", voice, LocalTtsOptions{1s}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "piper timed out after 1 s");
}

TEST_F(PiperTest, CascadeRecordsEveryAttempt) {
  voice.piper_binary.reset();
  EXPECT_EQ(speak("hi").error(),
            "local TTS unavailable \xE2\x80\x94 piper: not configured (missing piper_binary or piper_voice)");
  // Kokoro assets present: its attempt is listed first, and a working Piper still speaks.
  const fs::path k = dir.path() / "kokoro";
  fs::create_directories(k / "voices");
  std::ofstream(k / "model.onnx") << "m";
  std::ofstream(k / "voices" / (voice.kokoro.voice + ".bin")) << "v";
  voice.kokoro.enabled = true;
  voice.kokoro.model_path = k / "model.onnx";
  voice.kokoro.voices_dir = k / "voices";
  auto failed = speak("hi");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("local TTS unavailable \xE2\x80\x94 kokoro: Kokoro inference is not yet"));
  EXPECT_TRUE(failed.error().ends_with("; piper: not configured (missing piper_binary or piper_voice)"));
  piper("cat > /dev/null; head -c 100 /dev/zero > \"$4\"");
  auto spoken = speak("hi");
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_EQ(spoken->provider, "piper");
  EXPECT_FALSE(macos_say_available());  // `say` is a macOS program only
  EXPECT_EQ(io.run(synthesize_macos_say("hi", std::nullopt)).error(), "macOS `say` is not available on this platform");
}

}  // namespace
}  // namespace kestovan::runtime::tts
