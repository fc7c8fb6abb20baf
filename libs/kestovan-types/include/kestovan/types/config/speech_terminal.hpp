#pragma once
// The `tts` (cloud speech), `local_voice` (local speech tools and model files) and
// `terminal` (operator pseudo-terminals shared with agents) sections of config.toml,
// with the readiness checks that tell whether local speech output can run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"
#include "kestovan/types/config/path_codec.hpp"

namespace kestovan::types {

struct TtsOpenAiConfig {
  std::string voice = "alloy";
  std::string model = "tts-1";
  std::string format = "mp3";
  float speed = 1.0f;

  friend bool operator==(const TtsOpenAiConfig&, const TtsOpenAiConfig&) = default;
  static constexpr std::string_view record_name = "TtsOpenAiConfig";
  static constexpr auto fields = base::record_fields(
      base::field("voice", &TtsOpenAiConfig::voice), base::field("model", &TtsOpenAiConfig::model),
      base::field("format", &TtsOpenAiConfig::format), base::field("speed", &TtsOpenAiConfig::speed));
};

struct TtsElevenLabsConfig {
  std::string voice_id = "21m00Tcm4TlvDq8ikWAM";
  std::string model_id = "eleven_monolingual_v1";
  float stability = 0.5f;
  float similarity_boost = 0.75f;

  friend bool operator==(const TtsElevenLabsConfig&, const TtsElevenLabsConfig&) = default;
  static constexpr std::string_view record_name = "TtsElevenLabsConfig";
  static constexpr auto fields = base::record_fields(
      base::field("voice_id", &TtsElevenLabsConfig::voice_id), base::field("model_id", &TtsElevenLabsConfig::model_id),
      base::field("stability", &TtsElevenLabsConfig::stability),
      base::field("similarity_boost", &TtsElevenLabsConfig::similarity_boost));
};

struct TtsConfig {
  bool enabled = false;
  std::optional<std::string> provider;
  TtsOpenAiConfig openai;
  TtsElevenLabsConfig elevenlabs;
  std::uint64_t max_text_length = 4096;
  std::uint64_t timeout_secs = 30;

  friend bool operator==(const TtsConfig&, const TtsConfig&) = default;
  static constexpr std::string_view record_name = "TtsConfig";
  static constexpr auto fields =
      base::record_fields(base::field("enabled", &TtsConfig::enabled), base::field("provider", &TtsConfig::provider),
                          base::field("openai", &TtsConfig::openai), base::field("elevenlabs", &TtsConfig::elevenlabs),
                          base::field("max_text_length", &TtsConfig::max_text_length),
                          base::field("timeout_secs", &TtsConfig::timeout_secs));
};

struct KokoroConfig {
  bool enabled = false;
  bool auto_download = true;
  std::optional<std::filesystem::path> model_path;
  std::optional<std::filesystem::path> voices_dir;
  std::string voice = "af_heart";

  // Enabled, with the model file and "<voice>.bin" in the voices folder on disk.
  bool assets_ready() const;

  friend bool operator==(const KokoroConfig&, const KokoroConfig&) = default;
  static constexpr std::string_view record_name = "KokoroConfig";
  static constexpr auto fields = base::record_fields(
      base::field("enabled", &KokoroConfig::enabled), base::field("auto_download", &KokoroConfig::auto_download),
      base::field("model_path", &KokoroConfig::model_path), base::field("voices_dir", &KokoroConfig::voices_dir),
      base::field("voice", &KokoroConfig::voice));
};

struct LocalVoiceConfig {
  bool enabled = true;
  bool auto_download = true;
  std::optional<std::filesystem::path> whisper_cli;
  std::optional<std::filesystem::path> whisper_model;
  std::optional<std::filesystem::path> piper_binary;
  std::optional<std::filesystem::path> piper_voice;
  std::optional<std::filesystem::path> custom_voices_dir;
  std::optional<std::string> custom_piper_voice;
  std::optional<std::string> preferred_say_voice;
  bool prefer_macos_say = false;
  KokoroConfig kokoro;

  // The Piper voice model that would be used: a present custom voice, else `piper_voice`.
  std::optional<std::filesystem::path> active_piper_voice() const;
  bool piper_ready_with_active_voice() const;
  // Kokoro, else Piper, else the system "say" program.
  bool local_tts_ready() const;

  friend bool operator==(const LocalVoiceConfig&, const LocalVoiceConfig&) = default;
  static constexpr std::string_view record_name = "LocalVoiceConfig";
  static constexpr auto fields =
      base::record_fields(base::field("enabled", &LocalVoiceConfig::enabled),
                          base::field("auto_download", &LocalVoiceConfig::auto_download),
                          base::field("whisper_cli", &LocalVoiceConfig::whisper_cli),
                          base::field("whisper_model", &LocalVoiceConfig::whisper_model),
                          base::field("piper_binary", &LocalVoiceConfig::piper_binary),
                          base::field("piper_voice", &LocalVoiceConfig::piper_voice),
                          base::field("custom_voices_dir", &LocalVoiceConfig::custom_voices_dir),
                          base::field("custom_piper_voice", &LocalVoiceConfig::custom_piper_voice),
                          base::field("preferred_say_voice", &LocalVoiceConfig::preferred_say_voice),
                          base::field("prefer_macos_say", &LocalVoiceConfig::prefer_macos_say),
                          base::field("kokoro", &LocalVoiceConfig::kokoro));
};

struct TerminalOperatorConfig {
  bool loopback_only = true;
  bool prepend_plix_path = true;
  std::string shell = "auto";

  friend bool operator==(const TerminalOperatorConfig&, const TerminalOperatorConfig&) = default;
  static constexpr std::string_view record_name = "TerminalOperatorConfig";
  static constexpr auto fields =
      base::record_fields(base::field("loopback_only", &TerminalOperatorConfig::loopback_only),
                          base::field("prepend_plix_path", &TerminalOperatorConfig::prepend_plix_path),
                          base::field("shell", &TerminalOperatorConfig::shell));
};

struct TerminalAgentReadConfig {
  bool enabled = true;
  std::uint64_t prompt_tail_lines = 15;
  std::uint64_t prompt_tail_bytes = 4096;
  std::uint64_t assist_summary_max_chars = 1400;
  std::uint64_t assist_summary_tail_lines = 5;
  std::uint64_t assist_summary_max_events = 3;

  friend bool operator==(const TerminalAgentReadConfig&, const TerminalAgentReadConfig&) = default;
  static constexpr std::string_view record_name = "TerminalAgentReadConfig";
  static constexpr auto fields = base::record_fields(
      base::field("enabled", &TerminalAgentReadConfig::enabled),
      base::field("prompt_tail_lines", &TerminalAgentReadConfig::prompt_tail_lines),
      base::field("prompt_tail_bytes", &TerminalAgentReadConfig::prompt_tail_bytes),
      base::field("assist_summary_max_chars", &TerminalAgentReadConfig::assist_summary_max_chars),
      base::field("assist_summary_tail_lines", &TerminalAgentReadConfig::assist_summary_tail_lines),
      base::field("assist_summary_max_events", &TerminalAgentReadConfig::assist_summary_max_events));
};

struct TerminalAgentWriteConfig {
  bool enabled = false;
  std::string mode = "disabled";  // "disabled", "propose_only" or "execute_on_approve"
  bool require_approval = true;

  friend bool operator==(const TerminalAgentWriteConfig&, const TerminalAgentWriteConfig&) = default;
  static constexpr std::string_view record_name = "TerminalAgentWriteConfig";
  static constexpr auto fields = base::record_fields(
      base::field("enabled", &TerminalAgentWriteConfig::enabled), base::field("mode", &TerminalAgentWriteConfig::mode),
      base::field("require_approval", &TerminalAgentWriteConfig::require_approval));
};

struct TerminalConfig {
  bool enabled = true;
  std::uint64_t max_sessions_per_agent = 4;
  std::uint64_t max_scrollback_bytes = 262144;
  std::string default_mode = "private";  // "private", "assist" or "shared"
  TerminalOperatorConfig operator_;      // key "operator"
  TerminalAgentReadConfig agent_read;
  TerminalAgentWriteConfig agent_write;

  friend bool operator==(const TerminalConfig&, const TerminalConfig&) = default;
  static constexpr std::string_view record_name = "TerminalConfig";
  static constexpr auto fields = base::record_fields(
      base::field("enabled", &TerminalConfig::enabled),
      base::field("max_sessions_per_agent", &TerminalConfig::max_sessions_per_agent),
      base::field("max_scrollback_bytes", &TerminalConfig::max_scrollback_bytes),
      base::field("default_mode", &TerminalConfig::default_mode), base::field("operator", &TerminalConfig::operator_),
      base::field("agent_read", &TerminalConfig::agent_read), base::field("agent_write", &TerminalConfig::agent_write));
};

}  // namespace kestovan::types

// Readers and writers compiled once, in speech_terminal.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::TtsOpenAiConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::TtsElevenLabsConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::TtsConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::KokoroConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::LocalVoiceConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::TerminalAgentReadConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::TerminalConfig);
