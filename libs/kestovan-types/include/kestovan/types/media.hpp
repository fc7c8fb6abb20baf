#pragma once
// Media attachments (images, audio, video), image-generation requests, and the `media` and
// `links` configuration sections that steer media understanding and link fetching.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

enum class MediaType : std::uint8_t { Image, Audio, Video };

}  // namespace kestovan::types

template <>
struct kestovan::base::EnumNames<kestovan::types::MediaType> {
  using E = kestovan::types::MediaType;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Image, "image"},
      {E::Audio, "audio"},
      {E::Video, "video"},
  }};
};

namespace kestovan::types {

// "image", "audio", "video": the serialised and displayed form.
std::string_view to_string(MediaType t);
// "Image", "Audio", "Video": the debug rendering some messages use.
std::string_view debug_name(MediaType t);

// Where an attachment's bytes are.
struct MediaSource {
  struct FilePath {
    std::string path;
  };
  struct Url {
    std::string url;
  };
  struct Base64 {
    std::string data;  // the bytes as base64 text
    std::string mime_type;
  };
  std::variant<FilePath, Url, Base64> location;
};

struct MediaAttachment {
  MediaType media_type = MediaType::Image;
  std::string mime_type;  // as supplied: parameters and any letter case allowed
  MediaSource source;
  std::uint64_t size_bytes = 0;

  // Checks the MIME type against the declared media type and the size against its limit;
  // the error is a message for the user or the model.
  std::expected<void, std::string> validate() const;
};

// The result of describing or transcribing one item.
struct MediaUnderstanding {
  MediaType media_type = MediaType::Image;
  std::string description;
  std::string provider;
  std::string model;

  static constexpr std::string_view record_name = "MediaUnderstanding";
  static constexpr auto fields =
      base::record_fields(base::field("media_type", &MediaUnderstanding::media_type).required(),
                          base::field("description", &MediaUnderstanding::description).required(),
                          base::field("provider", &MediaUnderstanding::provider).required(),
                          base::field("model", &MediaUnderstanding::model).required());
};

// The `media` section of config.toml.
struct MediaConfig {
  bool image_description = true;
  bool audio_transcription = true;
  bool video_description = false;
  std::size_t max_concurrency = 2;
  std::optional<std::string> image_provider;  // absent: the media engine chooses
  std::optional<std::string> audio_provider;

  static constexpr std::string_view record_name = "MediaConfig";
  static constexpr auto fields =
      base::record_fields(base::field("image_description", &MediaConfig::image_description),
                          base::field("audio_transcription", &MediaConfig::audio_transcription),
                          base::field("video_description", &MediaConfig::video_description),
                          base::field("max_concurrency", &MediaConfig::max_concurrency),
                          base::field("image_provider", &MediaConfig::image_provider),
                          base::field("audio_provider", &MediaConfig::audio_provider));
};

// The `links` section of config.toml: fetching pages of links found in user messages.
struct LinkConfig {
  bool enabled = false;
  std::size_t max_links = 3;
  std::size_t max_content_bytes = 102400;
  std::uint64_t timeout_secs = 10;

  static constexpr std::string_view record_name = "LinkConfig";
  static constexpr auto fields = base::record_fields(base::field("enabled", &LinkConfig::enabled),
                                                     base::field("max_links", &LinkConfig::max_links),
                                                     base::field("max_content_bytes", &LinkConfig::max_content_bytes),
                                                     base::field("timeout_secs", &LinkConfig::timeout_secs));
};

enum class ImageGenModel : std::uint8_t { DallE3, DallE2, GptImage1 };

// "dall-e-3", "dall-e-2", "gpt-image-1".
std::string_view to_string(ImageGenModel m);
// The sizes a model accepts, in the provider's order.
const std::array<std::string_view, 3>& allowed_sizes(ImageGenModel m);

struct ImageGenRequest {
  std::string prompt;
  ImageGenModel model = ImageGenModel::DallE3;
  std::string size = "1024x1024";  // width "x" height, as the provider names it
  std::string quality = "standard";
  std::uint8_t count = 1;

  std::expected<void, std::string> validate() const;
};

struct GeneratedImage {
  std::string data_base64;
  std::optional<std::string> url;
};

struct ImageGenResult {
  std::vector<GeneratedImage> images;  // in the provider's order
  std::string model;
  std::optional<std::string> revised_prompt;
};

namespace media {

// Limits shared by the validations.
inline constexpr std::uint64_t kMaxImageBytes = 10485760;
inline constexpr std::uint64_t kMaxAudioBytes = 20971520;
inline constexpr std::uint64_t kMaxVideoBytes = 52428800;
inline constexpr std::size_t kMaxPromptBytes = 4000;

// Trims, drops parameters after ";", trims again and lower-cases ASCII letters.
std::string normalize_mime_type(std::string_view mime);

// The MIME types accepted for a media type, after normalising.
std::span<const std::string_view> accepted_mime_types(MediaType t);
std::uint64_t max_size_bytes(MediaType t);

}  // namespace media

}  // namespace kestovan::types

// Readers and writers compiled once, in media.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::MediaUnderstanding);
KESTOVAN_EXTERN_RECORD(kestovan::types::MediaConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::LinkConfig);
