#include "kestovan/types/media.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::types {

namespace {

constexpr std::array<std::string_view, 4> kImageMimes = {"image/png", "image/jpeg", "image/gif", "image/webp"};
constexpr std::array<std::string_view, 7> kAudioMimes = {"audio/mpeg", "audio/wav", "audio/x-wav", "audio/ogg",
                                                         "audio/webm", "audio/mp4", "audio/flac"};
constexpr std::array<std::string_view, 3> kVideoMimes = {"video/mp4", "video/webm", "video/quicktime"};

constexpr std::array<std::string_view, 3> kDallE3Sizes = {"1024x1024", "1792x1024", "1024x1792"};
constexpr std::array<std::string_view, 3> kDallE2Sizes = {"256x256", "512x512", "1024x1024"};
constexpr std::array<std::string_view, 3> kGptImage1Sizes = {"1024x1024", "1536x1024", "1024x1536"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Control characters a prompt may not hold: C0 except tab, line feed and carriage
// return, DEL and the C1 range.
bool is_forbidden_control(char32_t cp) {
  if (cp < 0x20) return cp != 0x09 && cp != 0x0A && cp != 0x0D;
  return cp >= 0x7F && cp <= 0x9F;
}

}  // namespace

std::string_view to_string(MediaType t) { return base::enum_to_string(t); }

std::string_view debug_name(MediaType t) {
  switch (t) {
    case MediaType::Image:
      return "Image";
    case MediaType::Audio:
      return "Audio";
    case MediaType::Video:
      return "Video";
  }
  return "";
}

std::string_view to_string(ImageGenModel m) {
  switch (m) {
    case ImageGenModel::DallE3:
      return "dall-e-3";
    case ImageGenModel::DallE2:
      return "dall-e-2";
    case ImageGenModel::GptImage1:
      return "gpt-image-1";
  }
  return "";
}

const std::array<std::string_view, 3>& allowed_sizes(ImageGenModel m) {
  switch (m) {
    case ImageGenModel::DallE2:
      return kDallE2Sizes;
    case ImageGenModel::GptImage1:
      return kGptImage1Sizes;
    case ImageGenModel::DallE3:
      break;
  }
  return kDallE3Sizes;
}

namespace media {

std::string normalize_mime_type(std::string_view mime) {
  std::string_view s = base::utf8::trim(mime);
  if (auto semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
  return base::ascii_lower(base::utf8::trim(s));
}

std::span<const std::string_view> accepted_mime_types(MediaType t) {
  switch (t) {
    case MediaType::Audio:
      return kAudioMimes;
    case MediaType::Video:
      return kVideoMimes;
    case MediaType::Image:
      break;
  }
  return kImageMimes;
}

std::uint64_t max_size_bytes(MediaType t) {
  switch (t) {
    case MediaType::Audio:
      return kMaxAudioBytes;
    case MediaType::Video:
      return kMaxVideoBytes;
    case MediaType::Image:
      break;
  }
  return kMaxImageBytes;
}

}  // namespace media

std::expected<void, std::string> MediaAttachment::validate() const {
  const std::string normalized = media::normalize_mime_type(mime_type);
  auto accepted = media::accepted_mime_types(media_type);
  if (std::find(accepted.begin(), accepted.end(), normalized) == accepted.end())
    return std::unexpected(
        fmt::format("Unsupported MIME type '{}' for {} media", base::utf8::trim(mime_type), debug_name(media_type)));
  const std::uint64_t max = media::max_size_bytes(media_type);
  if (size_bytes > max)
    return std::unexpected(
        fmt::format("{} file too large: {} bytes (max {} bytes)", to_string(media_type), size_bytes, max));
  return {};
}

std::expected<void, std::string> ImageGenRequest::validate() const {
  if (prompt.empty()) return std::unexpected(std::string("Image generation prompt cannot be empty"));
  if (prompt.size() > media::kMaxPromptBytes)
    return std::unexpected(fmt::format("Prompt too long: {} chars (max {})", prompt.size(), media::kMaxPromptBytes));
  for (std::size_t pos = 0; pos < prompt.size();) {
    if (is_forbidden_control(base::utf8::decode(prompt, pos)))
      return std::unexpected(std::string("Prompt contains invalid control characters"));
  }

  const auto& sizes = allowed_sizes(model);
  if (!contains(sizes, size))
    return std::unexpected(fmt::format("Invalid size '{}' for {}. Allowed: [\"{}\", \"{}\", \"{}\"]", size,
                                       to_string(model), sizes[0], sizes[1], sizes[2]));

  if (model == ImageGenModel::DallE3) {
    if (count != 1) return std::unexpected(std::string("DALL-E 3 only supports count=1"));
  } else if (count < 1 || count > 4) {
    return std::unexpected(
        fmt::format("Invalid count {} for {}. Must be 1-4", static_cast<unsigned>(count), to_string(model)));
  }

  if (model == ImageGenModel::DallE3) {
    if (quality != "standard" && quality != "hd")
      return std::unexpected(fmt::format("Invalid quality '{}' for DALL-E 3. Must be 'standard' or 'hd'", quality));
  } else {
    static constexpr std::array<std::string_view, 5> kQualities = {"standard", "auto", "high", "medium", "low"};
    if (!contains(kQualities, quality))
      return std::unexpected(
          fmt::format("Invalid quality '{}'. Must be 'standard', 'auto', 'high', 'medium', or 'low'", quality));
  }
  return {};
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::MediaUnderstanding);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::MediaConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::LinkConfig);
