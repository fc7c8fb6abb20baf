#pragma once
// What the media tools need from elsewhere: the speech and media engines (built by the speech
// and voice subsystem), the store for generated files, and the vendor addresses they call.
// Every member may be absent; a tool that needs an absent one says so.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/runtime/tools/generated_uploads.hpp"
#include "kestovan/runtime/tts/tts.hpp"
#include "kestovan/types/media.hpp"

namespace kestovan::runtime::media {

class TtsEngine {
 public:
  virtual ~TtsEngine() = default;
  virtual boost::asio::awaitable<std::expected<tts::TtsResult, std::string>> synthesize(
      std::string text, std::optional<std::string> voice, std::optional<std::string> format) const = 0;
};

class MediaEngine {
 public:
  virtual ~MediaEngine() = default;
  virtual boost::asio::awaitable<std::expected<types::MediaUnderstanding, std::string>> transcribe_audio(
      types::MediaAttachment attachment) const = 0;
  // The configured vision provider, when one is named.
  virtual std::optional<std::string> image_provider() const = 0;
};

struct MediaServices {
  std::shared_ptr<const TtsEngine> tts;
  std::shared_ptr<const MediaEngine> media;
  std::shared_ptr<tools::GeneratedUploads> uploads;
  // Origins of the services called directly.
  std::string openai_origin = "https://api.openai.com";
  std::string geolocation_origin = "https://ip-api.com";
  // The upload store's folder, where voice uploads are read by id; empty: the system's
  // temporary directory's "duskwell_uploads".
  std::filesystem::path uploads_dir;
};

// The vision provider the environment's keys make available: "anthropic", "openai" or
// "gemini" (a key counts when set to valid UTF-8, even empty); nothing without one.
std::optional<std::string> detect_vision_provider();

// The current UTC time as "%Y%m%d_%H%M%S", the stamp of generated file names.
std::string utc_stamp();

}  // namespace kestovan::runtime::media

namespace kestovan::runtime::media::image_gen {

// Writes each picture into `workspace_root`/output as "image_{time}.png" (one picture) or
// "image_{time}_{i}.png"; answers the paths written, or the first error.
std::expected<std::vector<std::string>, std::string> save_images_to_workspace(
    const types::ImageGenResult& result, const std::filesystem::path& workspace_root);

}  // namespace kestovan::runtime::media::image_gen
