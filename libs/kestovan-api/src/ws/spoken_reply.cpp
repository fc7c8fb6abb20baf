#include "ws/spoken_reply.hpp"

#include "api_log.hpp"
#include "kestovan/api/routes/upload_store.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::api::ws {

namespace asio = boost::asio;

asio::awaitable<SpokenReply> speak_reply(ApiKernel& kernel, std::string text) {
  SpokenReply out;
  if (!kernel.local_voice_effective().local_tts_ready()) {
    out.error =
        "local TTS not ready: no Piper bundle and no macOS `say` available \xE2\x80\x94 see /api/system/local-voice";
    co_return out;
  }
  auto spoken = co_await kernel.synthesize_local_tts(std::move(text));
  if (!spoken) {
    api_log()->warn("WS: local TTS voice reply failed error=\"{}\"", spoken.error());
    out.error = spoken.error();
    co_return out;
  }
  auto url = register_generated_upload("audio/wav", "voice_reply.wav", std::move(spoken->first));
  if (!url) {
    api_log()->warn("WS: voice reply upload failed error=\"{}\"", url.error());
    out.error = "voice upload failed: " + url.error();
    co_return out;
  }
  out.audio_url = *url;
  out.provider = spoken->second;
  co_return out;
}

asio::awaitable<void> add_spoken_reply(ApiKernel& kernel, bool requested, bool silent, std::string content,
                                       nlohmann::json& frame) {
  if (!requested || silent || base::utf8::trim(content).empty()) co_return;
  auto spoken = co_await speak_reply(kernel, std::move(content));
  if (spoken.audio_url) frame["voice_reply_audio_url"] = *spoken.audio_url;
  if (spoken.provider) frame["voice_reply_provider"] = *spoken.provider;
  if (spoken.error) frame["voice_reply_error"] = *spoken.error;
}

}  // namespace kestovan::api::ws
