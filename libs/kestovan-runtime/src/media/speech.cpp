#include "kestovan/runtime/media/speech.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kestovan/base/async_semaphore.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/utf8.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::media {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::uint64_t kMaxTtsAudioBytes = 10485760;
constexpr std::size_t kErrorBodyCut = 500;

std::optional<std::string> speech_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

bool is_file(const std::optional<std::filesystem::path>& p) {
  std::error_code ec;
  return p && !p->empty() && std::filesystem::is_regular_file(*p, ec);
}

std::string cut_body(std::string_view body) { return std::string(base::utf8::truncate(body, kErrorBodyCut)); }

std::uint64_t speech_duration_ms(std::string_view text) {
  const auto words = base::utf8::split_whitespace(text).size();
  return std::max<std::uint64_t>(500, 400 * static_cast<std::uint64_t>(words));
}

std::string extension_for(std::string_view mime) {
  auto m = mime.substr(0, mime.find(';'));
  if (m == "audio/wav" || m == "audio/x-wav" || m == "audio/wave") return "wav";
  if (m == "audio/ogg" || m == "audio/opus") return "ogg";
  if (m == "audio/webm") return "webm";
  if (m == "audio/mp4" || m == "audio/m4a" || m == "audio/x-m4a") return "m4a";
  if (m == "audio/flac") return "flac";
  return "mp3";
}

// The attachment's bytes, read within the audio size limit.
std::expected<std::string, std::string> audio_bytes(const types::MediaAttachment& a) {
  if (const auto* f = std::get_if<types::MediaSource::FilePath>(&a.source.location)) {
    std::ifstream in(f->path, std::ios::binary);
    if (!in) return std::unexpected("Failed to read audio file: " + f->path);
    std::string data;
    data.resize(types::media::kMaxAudioBytes + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (data.size() > types::media::kMaxAudioBytes)
      return std::unexpected(fmt::format("Audio file exceeds {} byte limit", types::media::kMaxAudioBytes));
    return data;
  }
  if (const auto* b = std::get_if<types::MediaSource::Base64>(&a.source.location)) {
    auto bytes = base::base64_decode(b->data);
    if (!bytes) return std::unexpected(std::string("Failed to decode base64 audio: invalid base64 text"));
    if (bytes->size() > types::media::kMaxAudioBytes)
      return std::unexpected(fmt::format("Audio data exceeds {} byte limit", types::media::kMaxAudioBytes));
    return std::move(*bytes);
  }
  return std::unexpected(std::string("Audio from a URL is not supported; upload the file instead"));
}

std::string multipart_body(const std::string& boundary, const std::string& model, const std::string& filename,
                           const std::string& mime, const std::string& bytes) {
  std::string body;
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + model + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
          "\"\r\nContent-Type: " + mime + "\r\n\r\n";
  body += bytes;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

class SpeechMediaEngine final : public MediaEngine {
 public:
  SpeechMediaEngine(types::MediaConfig media, types::LocalVoiceConfig voice, SpeechEndpoints endpoints)
      : media_(std::move(media)),
        voice_(std::move(voice)),
        endpoints_(std::move(endpoints)),
        permits_(std::make_shared<base::AsyncSemaphore>(std::max<std::size_t>(1, media_.max_concurrency))) {}

  std::optional<std::string> image_provider() const override { return media_.image_provider; }

  asio::awaitable<std::expected<types::MediaUnderstanding, std::string>> transcribe_audio(
      types::MediaAttachment attachment) const override {
    if (auto v = attachment.validate(); !v) co_return std::unexpected(v.error());
    if (attachment.media_type != types::MediaType::Audio)
      co_return std::unexpected(std::string("Expected audio attachment"));
    auto provider = resolve_audio_provider(media_, voice_);
    if (!provider) co_return std::unexpected(provider.error());
    auto permit = co_await permits_->acquire();
    auto bytes = audio_bytes(attachment);
    if (!bytes) co_return std::unexpected(bytes.error());
    if (*provider == "local") {
      auto r = co_await transcribe_local(std::move(*bytes), attachment.mime_type);
      co_return r;
    }
    auto r = co_await transcribe_cloud(*provider, std::move(*bytes), attachment.mime_type);
    co_return r;
  }

 private:
  asio::awaitable<std::expected<types::MediaUnderstanding, std::string>> transcribe_cloud(
      std::string provider, std::string bytes, std::string mime) const {
    const bool groq = provider == "groq";
    auto key = speech_env(groq ? "GROQ_API_KEY" : "OPENAI_API_KEY");
    if (!key) co_return std::unexpected(std::string(groq ? "GROQ_API_KEY not set" : "OPENAI_API_KEY not set"));
    const std::string model = groq ? "whisper-large-v3-turbo" : "whisper-1";
    const std::string boundary = "kestovan-" + base::random_hex(12).value_or("boundary");
    std::string clean_mime(base::utf8::trim(std::string_view(mime).substr(0, mime.find(';'))));
    if (clean_mime.empty()) clean_mime = "application/octet-stream";
    base::HttpRequest req;
    req.method = "POST";
    req.url = (groq ? endpoints_.groq : endpoints_.openai) + "/audio/transcriptions";
    req.header("Authorization", "Bearer " + *key, true);
    req.header("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body = multipart_body(boundary, model, "audio." + extension_for(clean_mime), clean_mime, bytes);
    req.timeout = std::chrono::seconds(120);
    req.max_body_bytes = 1024 * 1024;
    base::HttpClient client;
    auto res = co_await client.send(std::move(req));
    const std::string name = groq ? "Groq" : "OpenAI";
    if (!res) co_return std::unexpected(fmt::format("{} transcription request failed: {}", name, res.error().message));
    if (!res->is_success())
      co_return std::unexpected(fmt::format("{} transcription failed (HTTP {}): {}", name, res->status, cut_body(res->body)));
    json body = json::parse(res->body, nullptr, false);
    std::string text = body.is_object() && body.contains("text") && body["text"].is_string() ? body["text"].get<std::string>() : "";
    text = std::string(base::utf8::trim(text));
    if (text.empty()) co_return std::unexpected(std::string("Transcription returned empty text"));
    co_return types::MediaUnderstanding{types::MediaType::Audio, std::move(text), provider, model};
  }

  asio::awaitable<std::expected<types::MediaUnderstanding, std::string>> transcribe_local(std::string bytes,
                                                                                         std::string mime) const {
    // The audio goes into a private folder of its own, removed afterwards.
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    std::string dir_template = ((ec ? std::filesystem::path("/tmp") : tmp) / "kestovan-stt-XXXXXX").string();
    if (::mkdtemp(dir_template.data()) == nullptr) co_return std::unexpected(std::string("Failed to create a temporary folder"));
    const std::filesystem::path dir = dir_template;
    const auto input = dir / ("audio." + extension_for(mime));
    {
      std::ofstream out(input, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    base::ChildSpec child_cmd{.program = voice_.whisper_cli->string(),
                         .args = {"-m", voice_.whisper_model->string(), "-f", input.string(), "-nt", "-np"},
                         .env = {}};
    for (const char* name : {"PATH", "HOME", "LANG", "TMPDIR"})
      if (auto v = speech_env(name)) child_cmd.env.push_back(std::string(name) + "=" + *v);
    base::ChildRunOptions opts;
    opts.timeout = std::chrono::seconds(300);
    opts.out.max_bytes = 1024 * 1024;
    opts.err.max_bytes = 64 * 1024;
    auto run = co_await base::async_run_child(std::move(child_cmd), std::move(opts));
    std::filesystem::remove_all(dir, ec);
    if (!run.started) co_return std::unexpected("failed to start whisper-cli: " + run.start_error.message());
    if (run.timed_out) co_return std::unexpected(std::string("whisper-cli timed out"));
    if (!run.success())
      co_return std::unexpected(fmt::format("whisper-cli failed: {}", cut_body(base::utf8::escape_invalid(run.err.bytes))));
    std::string text(base::utf8::trim(base::utf8::escape_invalid(run.out.bytes)));
    if (text.empty()) co_return std::unexpected(std::string("Transcription returned empty text"));
    co_return types::MediaUnderstanding{types::MediaType::Audio, std::move(text), "local_whisper",
                                        voice_.whisper_model->filename().string()};
  }

  types::MediaConfig media_;
  types::LocalVoiceConfig voice_;
  SpeechEndpoints endpoints_;
  std::shared_ptr<base::AsyncSemaphore> permits_;
};

class CloudTtsEngine final : public TtsEngine {
 public:
  CloudTtsEngine(types::TtsConfig tts, SpeechEndpoints endpoints) : tts_(std::move(tts)), endpoints_(std::move(endpoints)) {}

  asio::awaitable<std::expected<tts::TtsResult, std::string>> synthesize(
      std::string text, std::optional<std::string> voice, std::optional<std::string> format) const override {
    if (!tts_.enabled) co_return std::unexpected(std::string("TTS is disabled in configuration"));
    if (text.empty()) co_return std::unexpected(std::string("Text cannot be empty"));
    const auto chars = base::utf8::char_count(text);
    if (chars > tts_.max_text_length)
      co_return std::unexpected(fmt::format("Text too long: {} chars (max {})", chars, tts_.max_text_length));
    std::string provider;
    if (tts_.provider) provider = *tts_.provider;
    else if (speech_env("OPENAI_API_KEY")) provider = "openai";
    else if (speech_env("ELEVENLABS_API_KEY")) provider = "elevenlabs";
    else co_return std::unexpected(std::string("No TTS provider configured. Set OPENAI_API_KEY or ELEVENLABS_API_KEY"));
    if (provider != "openai" && provider != "elevenlabs")
      co_return std::unexpected("Unknown TTS provider: " + provider);
    const bool openai = provider == "openai";
    auto key = speech_env(openai ? "OPENAI_API_KEY" : "ELEVENLABS_API_KEY");
    if (!key) co_return std::unexpected(std::string(openai ? "OPENAI_API_KEY not set" : "ELEVENLABS_API_KEY not set"));
    const std::string name = openai ? "OpenAI" : "ElevenLabs";
    std::string out_format = openai ? format.value_or(tts_.openai.format) : "mp3";
    base::HttpRequest req;
    req.method = "POST";
    if (openai) {
      req.url = endpoints_.openai + "/audio/speech";
      req.header("Authorization", "Bearer " + *key, true);
      req.body = json{{"input", text},
                      {"model", tts_.openai.model},
                      {"response_format", out_format},
                      {"speed", tts_.openai.speed},
                      {"voice", voice.value_or(tts_.openai.voice)}}
                     .dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
      req.url = endpoints_.elevenlabs + "/v1/text-to-speech/" + voice.value_or(tts_.elevenlabs.voice_id);
      req.header("xi-api-key", *key, true);
      req.header("Accept", "audio/mpeg");
      req.body = json{{"model_id", tts_.elevenlabs.model_id},
                      {"text", text},
                      {"voice_settings",
                       {{"similarity_boost", tts_.elevenlabs.similarity_boost}, {"stability", tts_.elevenlabs.stability}}}}
                     .dump(-1, ' ', false, json::error_handler_t::replace);
    }
    req.header("Content-Type", "application/json");
    req.timeout = std::chrono::seconds(std::max<std::uint64_t>(1, tts_.timeout_secs));
    req.max_body_bytes = kMaxTtsAudioBytes;
    base::HttpClient client;
    auto res = co_await client.send(std::move(req));
    if (!res) {
      if (res.error().kind == base::HttpErrorKind::TooLarge)
        co_return std::unexpected(
            fmt::format("Audio response too large: {} bytes (max {})", res.error().size, kMaxTtsAudioBytes));
      co_return std::unexpected(fmt::format("{} TTS request failed: {}", name, res.error().message));
    }
    if (!res->is_success())
      co_return std::unexpected(fmt::format("{} TTS failed (HTTP {}): {}", name, res->status, cut_body(res->body)));
    if (res->body.size() > kMaxTtsAudioBytes)
      co_return std::unexpected(fmt::format("Audio data exceeds {}MB limit", kMaxTtsAudioBytes / 1048576));
    co_return tts::TtsResult{std::move(res->body), std::move(out_format), provider, speech_duration_ms(text)};
  }

 private:
  types::TtsConfig tts_;
  SpeechEndpoints endpoints_;
};

}  // namespace

SpeechEndpoints SpeechEndpoints::from_provider_urls(const std::map<std::string, std::string>& urls) {
  SpeechEndpoints e;
  auto pick = [&](const char* name, std::string& slot) {
    if (auto it = urls.find(name); it != urls.end() && !it->second.empty()) {
      slot = it->second;
      while (!slot.empty() && slot.back() == '/') slot.pop_back();
    }
  };
  pick("openai", e.openai);
  pick("groq", e.groq);
  pick("elevenlabs", e.elevenlabs);
  return e;
}

std::expected<std::string, std::string> resolve_audio_provider(const types::MediaConfig& media,
                                                               const types::LocalVoiceConfig& voice) {
  if (media.audio_provider && !media.audio_provider->empty()) {
    const auto& p = *media.audio_provider;
    if (p == "openai" || p == "groq") return p;
    if (p == "local" || p == "local_whisper" || p == "whisper") {
      if (is_file(voice.whisper_cli) && is_file(voice.whisper_model)) return std::string("local");
      return std::unexpected(std::string("Local transcription needs [local_voice] whisper_cli and whisper_model"));
    }
    return std::unexpected("Unknown audio provider: " + p);
  }
  if (voice.enabled && is_file(voice.whisper_cli) && is_file(voice.whisper_model)) return std::string("local");
  if (speech_env("GROQ_API_KEY")) return std::string("groq");
  if (speech_env("OPENAI_API_KEY")) return std::string("openai");
  return std::unexpected(std::string(
      "No audio transcription provider configured. Set GROQ_API_KEY or OPENAI_API_KEY, or configure [local_voice] "
      "whisper_cli and whisper_model"));
}

std::shared_ptr<const MediaEngine> make_media_engine(types::MediaConfig media, types::LocalVoiceConfig voice,
                                                     SpeechEndpoints endpoints) {
  return std::make_shared<SpeechMediaEngine>(std::move(media), std::move(voice), std::move(endpoints));
}

std::shared_ptr<const TtsEngine> make_tts_engine(types::TtsConfig tts, SpeechEndpoints endpoints) {
  return std::make_shared<CloudTtsEngine>(std::move(tts), std::move(endpoints));
}

}  // namespace kestovan::runtime::media

namespace kestovan::runtime::media::local_voice_bootstrap {

void ensure_local_voice(std::filesystem::path home, types::LocalVoiceConfig voice) {
  if (!voice.enabled || !voice.auto_download) return;
  std::thread([home = std::move(home), voice = std::move(voice)] {
    std::vector<std::string> missing;
    auto check = [&](const char* what, const std::optional<std::filesystem::path>& p) {
      if (!p) return;
      if (!is_file(p)) missing.push_back(fmt::format("{} ({})", what, p->string()));
    };
    check("whisper_cli", voice.whisper_cli);
    check("whisper_model", voice.whisper_model);
    check("piper_binary", voice.piper_binary);
    check("piper_voice", voice.piper_voice);
    if (!missing.empty())
      log()->info("Local voice: missing {}; install them and set [local_voice] (data home {})",
                  fmt::format("{}", fmt::join(missing, ", ")), home.string());
  }).detach();
}

}  // namespace kestovan::runtime::media::local_voice_bootstrap
