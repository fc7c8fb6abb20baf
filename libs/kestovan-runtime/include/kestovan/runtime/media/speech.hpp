#pragma once
// Speech and voice, as far as the kernel, the upload route and the media tools use it: the check
// of the local voice assets at boot, speech-to-text of one audio attachment, and cloud
// text-to-speech. Nothing else of the subsystem is built here; the local engines (Piper, `say`)
// are in tts/.
//
// Transcription picks, in this order: `media.audio_provider` when set ("openai", "groq" or
// "local"), else the local `whisper_cli` with its model when both exist, else Groq when
// GROQ_API_KEY is set, else OpenAI when OPENAI_API_KEY is. Keys travel only in headers marked
// sensitive. At most `max_concurrency` transcriptions run at once (0 counts as 1).

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "kestovan/runtime/media/media_services.hpp"
#include "kestovan/types/config/speech_terminal.hpp"
#include "kestovan/types/media.hpp"

namespace kestovan::runtime::media {

// The vendors' API roots ("https://api.openai.com/v1" ...), from `provider_urls` where set.
struct SpeechEndpoints {
  std::string openai = "https://api.openai.com/v1";
  std::string groq = "https://api.groq.com/openai/v1";
  std::string elevenlabs = "https://api.elevenlabs.io";

  static SpeechEndpoints from_provider_urls(const std::map<std::string, std::string>& urls);
};

// The provider transcription would use, or the error text when there is none.
std::expected<std::string, std::string> resolve_audio_provider(const types::MediaConfig& media,
                                                               const types::LocalVoiceConfig& voice);

std::shared_ptr<const MediaEngine> make_media_engine(types::MediaConfig media, types::LocalVoiceConfig voice,
                                                     SpeechEndpoints endpoints = {});
std::shared_ptr<const TtsEngine> make_tts_engine(types::TtsConfig tts, SpeechEndpoints endpoints = {});

}  // namespace kestovan::runtime::media

namespace kestovan::runtime::media::local_voice_bootstrap {

// With `enabled` and `auto_download`, checks the configured local speech files on a thread of
// its own and logs once what is missing; returns at once. No source of the files is known, so
// nothing is downloaded.
void ensure_local_voice(std::filesystem::path home, types::LocalVoiceConfig voice);

}  // namespace kestovan::runtime::media::local_voice_bootstrap
