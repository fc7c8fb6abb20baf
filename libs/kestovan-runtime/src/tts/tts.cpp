#include "kestovan/runtime/tts/tts.hpp"

#include <memory>
#include <system_error>

#include "kestovan/base/blocking.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "tts/engine_child.hpp"

namespace kestovan::runtime::tts {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Spoken = std::expected<TtsResult, std::string>;

[[maybe_unused]] bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool blank(std::string_view text) { return base::utf8::trim(text).empty(); }

// The engine's output file, checked for size before it is read whole.
std::expected<std::string, std::string> read_engine_output(const fs::path& file, std::string_view engine,
                                                           std::uint64_t min_bytes) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec && size > kMaxPiperOutputBytes)
    return std::unexpected(engine == "piper" ? "Piper output too large" : "say output too large");
  auto bytes = base::read_file(file);
  if (!bytes) return std::unexpected("read " + std::string(engine) + " wav: " + bytes.error().message());
  if (bytes->size() > kMaxPiperOutputBytes)
    return std::unexpected(engine == "piper" ? "Piper output too large" : "say output too large");
  if (bytes->size() < min_bytes)
    return std::unexpected(engine == "piper" ? "piper produced empty / truncated audio" : "say produced empty audio");
  return std::move(*bytes);
}

struct EngineJob {
  base::ChildSpec plan;
  std::string input;
  std::chrono::milliseconds timeout;
};

asio::awaitable<std::expected<EngineRun, std::string>> run_engine_blocking(std::shared_ptr<EngineJob> job) {
  // Named before the await: captures inside a co_await expression are not safe here.
  auto work = [job] { return run_engine(job->plan, job->input, job->timeout, 4 * kPiperStderrCut); };
  auto done = co_await base::run_blocking(std::move(work));
  if (!done) co_return std::unexpected(done.error().message);
  co_return std::move(*done);
}

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::uint64_t estimate_duration_ms(std::string_view text) {
  const auto words = base::utf8::split_whitespace(text).size();
  return std::max<std::uint64_t>(500, static_cast<std::uint64_t>(words) * 400);
}

bool macos_say_available() {
#ifdef __APPLE__
  return is_file(fs::path(kSayProgram));
#else
  return false;
#endif
}

asio::awaitable<Spoken> synthesize_piper_local(std::string text, types::LocalVoiceConfig voice,
                                               LocalTtsOptions options) {
  if (blank(text)) co_return std::unexpected("Text cannot be empty");
  if (!voice.piper_ready_with_active_voice() || !voice.piper_binary)
    co_return std::unexpected(
        "Piper is not configured: set [local_voice] enabled=true, piper_binary, and piper_voice (or upload one in "
        "Settings \xE2\x86\x92 Voice).");
  auto model = voice.active_piper_voice();
  if (!model) co_return std::unexpected("Piper voice path missing after readiness check");

  auto tmp = PrivateTempDir::create("kestovan-piper-");
  if (!tmp) co_return std::unexpected("failed to spawn piper: " + tmp.error().message());
  const fs::path out = tmp->path() / ("duskwell_piper_" + base::Uuid::v4().to_string() + ".wav");
  const fs::path program = *voice.piper_binary;

  // A Piper bundle keeps its libraries and espeak data beside the program.
  std::vector<std::string> extra;
  if (program.has_parent_path()) {
    const fs::path dir = program.parent_path();
#ifdef __APPLE__
    extra.push_back("DYLD_LIBRARY_PATH=" + dir.string());
#else
    extra.push_back("LD_LIBRARY_PATH=" + dir.string());
#endif
    std::error_code ec;
    if (fs::is_directory(dir / "espeak-ng-data", ec))
      extra.push_back("ESPEAK_DATA_PATH=" + (dir / "espeak-ng-data").string());
  }
  auto job_ptr = std::make_shared<EngineJob>();
  EngineJob& job = *job_ptr;
  job.plan.program = program.string();
  job.plan.args = {"--model", model->string(), "--output_file", out.string()};
  job.plan.env = engine_environment(tmp->path(), extra);
  job.plan.cwd = tmp->path();
  job.input = std::move(text);
  job.timeout = options.timeout;
  const std::string spoken_text = job.input;
  auto run = co_await run_engine_blocking(job_ptr);
  if (!run) co_return std::unexpected("failed to spawn piper: " + run.error());
  if (!run->started) co_return std::unexpected("failed to spawn piper: " + run->start_error.message());
  if (run->timed_out) co_return std::unexpected("piper timed out after " + seconds_text(options.timeout) + " s");
  const bool failed = !run->exit || run->exit->code() != 0;
  if (failed) {
    const std::string err = base::utf8::sanitize(run->err);
    co_return std::unexpected("piper exited with " + (run->exit ? exit_display(*run->exit) : std::string("unknown")) +
                              ": " + std::string(base::utf8::truncate(err, kPiperStderrCut)));
  }
  // A clean exit that did not take all the text is still a failure of the input.
  if (run->stdin_error) co_return std::unexpected("piper stdin: " + run->stdin_error.message());
  auto audio = read_engine_output(out, "piper", kMinPiperOutputBytes);
  if (!audio) co_return std::unexpected(audio.error());
  co_return TtsResult{std::move(*audio), "wav", "piper", estimate_duration_ms(spoken_text)};
}

asio::awaitable<Spoken> synthesize_macos_say(std::string text, std::optional<std::string> voice_name,
                                             LocalTtsOptions options) {
  if (blank(text)) co_return std::unexpected("Text cannot be empty");
  if (!macos_say_available()) co_return std::unexpected("macOS `say` is not available on this platform");
  auto tmp = PrivateTempDir::create("kestovan-say-");
  if (!tmp) co_return std::unexpected("failed to spawn say: " + tmp.error().message());
  const fs::path out = tmp->path() / ("duskwell_say_" + base::Uuid::v4().to_string() + ".wav");
  auto job_ptr = std::make_shared<EngineJob>();
  EngineJob& job = *job_ptr;
  job.plan.program = std::string(kSayProgram);
  job.plan.args = {"-o", out.string(), "--file-format=WAVE", "--data-format=LEI16@22050"};
  if (voice_name && !voice_name->empty()) {
    job.plan.args.push_back("-v");
    job.plan.args.push_back(*voice_name);
  }
  job.plan.env = engine_environment(tmp->path(), {});
  job.plan.cwd = tmp->path();
  job.input = std::move(text);
  job.timeout = options.timeout;
  const std::string spoken_text = job.input;
  auto run = co_await run_engine_blocking(job_ptr);
  if (!run) co_return std::unexpected("failed to spawn say: " + run.error());
  if (!run->started) co_return std::unexpected("failed to spawn say: " + run->start_error.message());
  if (run->timed_out) co_return std::unexpected("say timed out after " + seconds_text(options.timeout) + " s");
  if (!run->exit || run->exit->code() != 0) {
    const std::string err = base::utf8::sanitize(run->err);
    co_return std::unexpected("say exited with " + (run->exit ? exit_display(*run->exit) : std::string("unknown")) +
                              ": " + std::string(base::utf8::truncate(err, kPiperStderrCut)));
  }
  auto audio = read_engine_output(out, "say", 1);
  if (!audio) co_return std::unexpected(audio.error());
  co_return TtsResult{std::move(*audio), "wav", "macos_say", estimate_duration_ms(spoken_text)};
}

asio::awaitable<Spoken> synthesize_local_tts(std::string text, types::LocalVoiceConfig voice, LocalTtsOptions options) {
  if (blank(text)) co_return std::unexpected("Text cannot be empty");
  std::vector<std::string> attempts;
  if (voice.kokoro.assets_ready()) {
    // Kokoro inference is not part of this build: its assets only count as an attempt.
    attempts.push_back(
        "kokoro: Kokoro inference is not yet wired in this build (assets are downloaded \xE2\x80\x94 falling back to "
        "Piper / say). Track kestovan#kokoro-tts for the inference rollout.");
  }
  const bool say = macos_say_available();
  if (voice.prefer_macos_say && say) {
    std::string said_text = text;
    std::optional<std::string> say_voice = voice.preferred_say_voice;
    auto said = co_await synthesize_macos_say(std::move(said_text), std::move(say_voice), options);
    if (said) co_return said;
    attempts.push_back("macos_say: " + said.error());
  }
  if (voice.piper_ready_with_active_voice()) {
    std::string piper_text = text;
    types::LocalVoiceConfig piper_voice = voice;
    auto piped = co_await synthesize_piper_local(std::move(piper_text), std::move(piper_voice), options);
    if (piped) co_return piped;
    attempts.push_back("piper: " + piped.error());
  } else {
    attempts.push_back("piper: not configured (missing piper_binary or piper_voice)");
  }
  if (!voice.prefer_macos_say && say) {
    std::string said_text = text;
    std::optional<std::string> say_voice = voice.preferred_say_voice;
    auto said = co_await synthesize_macos_say(std::move(said_text), std::move(say_voice), options);
    if (said) co_return said;
    attempts.push_back("macos_say: " + said.error());
  }
  std::string joined;
  for (const auto& a : attempts) joined += (joined.empty() ? "" : "; ") + a;
  co_return std::unexpected("local TTS unavailable \xE2\x80\x94 " + joined);
}

}  // namespace kestovan::runtime::tts
