// Speech against scripted vendor fakes and stand-ins for the local programs.

#include "kestovan/runtime/media/speech.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kestovan/base/child_process.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/runtime/tts/tts.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::media {
namespace {

namespace asio = boost::asio;

struct EnvVar {
  std::string name;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

types::MediaAttachment wav_attachment(const std::string& bytes) {
  return types::MediaAttachment{.media_type = types::MediaType::Audio,
                                .mime_type = "audio/wav",
                                .source = {types::MediaSource::Base64{base::base64_encode(bytes), "audio/wav"}},
                                .size_bytes = bytes.size()};
}

std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  std::ofstream(p) << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

asio::awaitable<std::string> transcribe_text(std::shared_ptr<const MediaEngine> engine, types::MediaAttachment a) {
  auto r = co_await engine->transcribe_audio(std::move(a));
  co_return r ? r->provider + ": " + r->description : "error: " + r.error();
}

TEST(Speech, ProviderChoiceTable) {
  test::TempDir dir;
  auto cli = write_script(dir.path(), "whisper-cli", "#!/bin/sh\n");
  auto model = write_script(dir.path(), "model.bin", "");
  types::LocalVoiceConfig local;
  local.whisper_cli = cli;
  local.whisper_model = model;
  types::LocalVoiceConfig none;
  types::MediaConfig plain, configured;
  configured.audio_provider = "openai";
  struct Case {
    const types::MediaConfig* media;
    const types::LocalVoiceConfig* voice;
    const char* groq;
    const char* openai;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{&configured, &local, "g", nullptr, "openai"},
                                         {&plain, &local, "g", "o", "local"},
                                         {&plain, &none, "g", "o", "groq"},
                                         {&plain, &none, nullptr, "o", "openai"},
                                         {&plain, &none, nullptr, nullptr, "error"}}) {
    EnvVar g("GROQ_API_KEY", c.groq), o("OPENAI_API_KEY", c.openai);
    auto got = resolve_audio_provider(*c.media, *c.voice);
    EXPECT_EQ(got.value_or("error"), c.want);
  }
}

TEST(Speech, CloudTranscriptionBodiesErrorsAndSizeLimit) {
  test::HttpTestServer openai, groq;
  openai.enqueue("POST", "/v1/audio/transcriptions", test::ScriptedResponse::json(200, R"({"text":" hello there "})"));
  openai.enqueue("POST", "/v1/audio/transcriptions",
                 test::ScriptedResponse::json(401, R"({"error":{"message":"Incorrect API key"}})"));
  groq.enqueue("POST", "/openai/v1/audio/transcriptions", test::ScriptedResponse::json(200, R"({"text":"from groq"})"));
  SpeechEndpoints ends;
  ends.openai = openai.base_url() + "/v1";
  ends.groq = groq.base_url() + "/openai/v1";
  types::MediaConfig cfg;
  EnvVar o("OPENAI_API_KEY", "sk-test-openai"), g("GROQ_API_KEY", nullptr);
  auto engine = make_media_engine(cfg, {}, ends);
  EXPECT_EQ(test::run(transcribe_text(engine, wav_attachment("RIFFdata"))), "openai: hello there");
  EXPECT_EQ(test::run(transcribe_text(engine, wav_attachment("RIFFdata"))),
            R"(error: OpenAI transcription failed (HTTP 401): {"error":{"message":"Incorrect API key"}})");
  auto req = openai.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test-openai");
  EXPECT_TRUE(req.header("Content-Type")->starts_with("multipart/form-data; boundary="));
  EXPECT_NE(req.body.find("name=\"model\"\r\n\r\nwhisper-1\r\n"), std::string::npos);
  EXPECT_NE(req.body.find("filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFFdata\r\n"), std::string::npos);

  EnvVar g2("GROQ_API_KEY", "gsk-test");
  auto groq_engine = make_media_engine(cfg, {}, ends);
  EXPECT_EQ(test::run(transcribe_text(groq_engine, wav_attachment("RIFF"))), "groq: from groq");
  EXPECT_NE(groq.requests().at(0).body.find("whisper-large-v3-turbo"), std::string::npos);
  EXPECT_EQ(groq.requests().at(0).header("Authorization"), "Bearer gsk-test");

  // Oversized audio is refused before anything is sent.
  auto big = wav_attachment(std::string(types::media::kMaxAudioBytes + 1, 'x'));
  EXPECT_TRUE(test::run(transcribe_text(groq_engine, big)).starts_with("error: ")) ;
  EXPECT_EQ(groq.request_count(), 1u);
  types::MediaAttachment image = wav_attachment("x");
  image.media_type = types::MediaType::Image;
  image.mime_type = "image/png";
  EXPECT_EQ(test::run(transcribe_text(groq_engine, image)), "error: Expected audio attachment");
}

TEST(Speech, ConcurrencyZeroMeansOneUnderLoad) {
  test::HttpTestServer openai;
  std::atomic<int> in_flight{0}, most{0};
  openai.handle("POST", "/v1/audio/transcriptions", [&](const test::RecordedRequest&) {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --in_flight;
    return test::ScriptedResponse::json(200, R"({"text":"ok"})");
  });
  SpeechEndpoints ends;
  ends.openai = openai.base_url() + "/v1";
  types::MediaConfig cfg;
  cfg.max_concurrency = 0;
  EnvVar o("OPENAI_API_KEY", "k"), g("GROQ_API_KEY", nullptr);
  auto engine = make_media_engine(cfg, {}, ends);
  asio::io_context ctx;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 6; ++i)
    results.push_back(kestovan::test::spawn_future(ctx, transcribe_text(engine, wav_attachment("RIFF"))));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  for (auto& r : results) EXPECT_EQ(r.get(), "openai: ok");
  EXPECT_EQ(most.load(), 1);
}

TEST(Speech, CloudTextToSpeech) {
  test::HttpTestServer openai, eleven;
  openai.enqueue("POST", "/v1/audio/speech", test::ScriptedResponse::text(200, "MP3BYTES", "audio/mpeg"));
  openai.enqueue("POST", "/v1/audio/speech", test::ScriptedResponse::text(500, std::string(600, 'e')));
  eleven.enqueue("POST", "/v1/text-to-speech/voice-9", test::ScriptedResponse::text(200, "ELEVEN", "audio/mpeg"));
  eleven.enqueue("POST", "/v1/text-to-speech/voice-9",
                 test::ScriptedResponse::text(200, std::string(10485761, 'a'), "audio/mpeg"));
  SpeechEndpoints ends;
  ends.openai = openai.base_url() + "/v1";
  ends.elevenlabs = eleven.base_url();
  types::TtsConfig cfg;
  cfg.enabled = true;
  EnvVar o("OPENAI_API_KEY", "sk-o"), e("ELEVENLABS_API_KEY", "xi-e");
  auto speak = [&](const types::TtsConfig& c, std::string text, std::optional<std::string> voice) {
    auto engine = make_tts_engine(c, ends);
    return test::run([&]() -> asio::awaitable<std::string> {
      auto r = co_await engine->synthesize(text, voice, std::nullopt);
      co_return r ? r->provider + "/" + r->format + "/" + r->audio + "/" + std::to_string(r->duration_estimate_ms)
                  : "error: " + r.error();
    }());
  };
  EXPECT_EQ(speak(cfg, "one two three", std::nullopt), "openai/mp3/MP3BYTES/1200");
  auto body = nlohmann::json::parse(openai.requests().at(0).body);
  EXPECT_EQ(body["input"], "one two three");
  EXPECT_EQ(body["voice"], "alloy");
  EXPECT_EQ(body["model"], "tts-1");
  EXPECT_EQ(openai.requests().at(0).header("Authorization"), "Bearer sk-o");
  EXPECT_EQ(speak(cfg, "x", std::nullopt), "error: OpenAI TTS failed (HTTP 500): " + std::string(500, 'e'));
  types::TtsConfig el = cfg;
  el.provider = "elevenlabs";
  EXPECT_EQ(speak(el, "hi", "voice-9"), "elevenlabs/mp3/ELEVEN/500");
  EXPECT_EQ(eleven.requests().at(0).header("xi-api-key"), "xi-e");
  EXPECT_TRUE(speak(el, "hi", "voice-9").starts_with("error: Audio response too large: "));
  types::TtsConfig off;
  EXPECT_EQ(speak(off, "hi", std::nullopt), "error: TTS is disabled in configuration");
  EXPECT_EQ(speak(cfg, "", std::nullopt), "error: Text cannot be empty");
  types::TtsConfig small = cfg;
  small.max_text_length = 3;
  EXPECT_EQ(speak(small, "four", std::nullopt), "error: Text too long: 4 chars (max 3)");
  types::TtsConfig odd = cfg;
  odd.provider = "acme";
  EXPECT_EQ(speak(odd, "hi", std::nullopt), "error: Unknown TTS provider: acme");
}

// whisper-cli and piper stand-ins: piper speaks through espeak-ng; sox checks the WAV.
TEST(Speech, LocalStandInsForWhisperAndPiper) {
  if (!std::filesystem::exists("/usr/bin/espeak-ng") || !std::filesystem::exists("/usr/bin/sox"))
    GTEST_SKIP() << "espeak-ng and sox are not installed";
  test::TempDir dir;
  auto piper = write_script(dir.path(), "piper",
                            "#!/bin/sh\n# --model M --output_file F\nwhile [ $# -gt 0 ]; do case $1 in --output_file) out=$2; "
                            "shift;; esac; shift; done\ntext=$(cat)\nexec /usr/bin/espeak-ng -w \"$out\" \"$text\"\n");
  auto voice_file = write_script(dir.path(), "voice.onnx", "");
  std::ofstream(dir.path() / "voice.onnx.json") << "{}";
  types::LocalVoiceConfig voice;
  voice.piper_binary = piper;
  voice.piper_voice = voice_file;
  auto spoken = test::run([&]() -> asio::awaitable<std::expected<tts::TtsResult, std::string>> {
    auto r = co_await tts::synthesize_piper_local("Hello from the test suite", voice);
    co_return r;
  }());
  ASSERT_TRUE(spoken.has_value()) << spoken.error();
  EXPECT_EQ(spoken->provider, "piper");
  const auto wav = dir.path() / "spoken.wav";
  std::ofstream(wav, std::ios::binary) << spoken->audio;
  auto info = [&](const char* flag) {
    auto r = base::run_child(base::ChildSpec{.program = "/usr/bin/soxi", .args = {flag, wav.string()}, .env = base::current_environment()});
    return r.out.bytes;
  };
  EXPECT_EQ(std::stoi(info("-r")), 22050);
  EXPECT_GT(std::stod(info("-D")), 0.5);
  auto stat = base::run_child(base::ChildSpec{.program = "/usr/bin/sox", .args = {wav.string(), "-n", "stat"},
                                              .env = base::current_environment()});
  auto rms_at = stat.err.bytes.find("RMS     amplitude:");
  ASSERT_NE(rms_at, std::string::npos) << stat.err.bytes;
  EXPECT_GT(std::stod(stat.err.bytes.substr(rms_at + 18)), 0.001);

  // The transcript of a whisper-cli stand-in, with its arguments checked.
  auto cli = write_script(dir.path(), "whisper-cli",
                          "#!/bin/sh\n[ \"$1\" = -m ] && [ \"$3\" = -f ] && [ -s \"$4\" ] || exit 3\necho ' hello from whisper '\n");
  auto model = write_script(dir.path(), "ggml-base.bin", "");
  voice.whisper_cli = cli;
  voice.whisper_model = model;
  EnvVar g("GROQ_API_KEY", nullptr), o("OPENAI_API_KEY", nullptr);
  auto engine = make_media_engine(types::MediaConfig{}, voice);
  EXPECT_EQ(test::run(transcribe_text(engine, wav_attachment(spoken->audio))), "local_whisper: hello from whisper");
}

}  // namespace
}  // namespace kestovan::runtime::media
