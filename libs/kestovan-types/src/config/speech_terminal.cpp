#include "kestovan/types/config/speech_terminal.hpp"

#include <string>
#include <system_error>

namespace kestovan::types {
namespace {

namespace fs = std::filesystem;

// A path that cannot be examined counts as not existing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

bool KokoroConfig::assets_ready() const {
  if (!enabled) return false;
  if (!model_path || !is_file(*model_path)) return false;
  if (!voices_dir) return false;
  return is_file(*voices_dir / (voice + ".bin"));
}

std::optional<std::filesystem::path> LocalVoiceConfig::active_piper_voice() const {
  if (custom_piper_voice && custom_voices_dir) {
    fs::path custom = *custom_voices_dir / (*custom_piper_voice + ".onnx");
    if (is_file(custom)) return custom;
  }
  return piper_voice;
}

bool LocalVoiceConfig::piper_ready_with_active_voice() const {
  if (!enabled) return false;
  if (!piper_binary || !is_file(*piper_binary)) return false;
  auto voice = active_piper_voice();
  return voice && is_file(*voice);
}

bool LocalVoiceConfig::local_tts_ready() const {
  if (kokoro.assets_ready()) return true;
  if (piper_ready_with_active_voice()) return true;
  return is_file("/usr/bin/say");
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::TtsOpenAiConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::TtsElevenLabsConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::TtsConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::KokoroConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::LocalVoiceConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::TerminalAgentReadConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::TerminalConfig);
