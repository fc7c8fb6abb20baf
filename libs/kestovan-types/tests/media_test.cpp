#include "kestovan/types/media.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/values.hpp"

namespace kestovan::types {
namespace {

TEST(MediaMime, Normalizes) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"  IMAGE/JPEG ; charset=UTF-8 ", "image/jpeg"},
           {";", ""},
           {"audio/MPEG", "audio/mpeg"},
           {"video/mp4", "video/mp4"},
           {"Ä/X", "Ä/x"},  // only ASCII letters change
       })
    EXPECT_EQ(media::normalize_mime_type(c.in), c.out) << c.in;
}

TEST(MediaAttachment, Validates) {
  struct Case {
    MediaType type;
    std::string mime;
    std::uint64_t size;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {MediaType::Image, "IMAGE/PNG", 10, ""},
      {MediaType::Image, "image/bmp", 10, "Unsupported MIME type 'image/bmp' for Image media"},
      {MediaType::Image, "image/svg+xml", 10, "Unsupported MIME type 'image/svg+xml' for Image media"},
      {MediaType::Audio, "audio/flac", 20971520, ""},
      {MediaType::Audio, "audio/flac", 20971521, "audio file too large: 20971521 bytes (max 20971520 bytes)"},
      {MediaType::Video, "audio/mpeg", 1, "Unsupported MIME type 'audio/mpeg' for Video media"},
      // The message shows the type trimmed but with its parameters and case.
      {MediaType::Video, "  Video/X-Foo; a=b  ", 1, "Unsupported MIME type 'Video/X-Foo; a=b' for Video media"},
      {MediaType::Video, "video/quicktime", 52428801, "video file too large: 52428801 bytes (max 52428800 bytes)"},
      {MediaType::Image, "image/webp", 10485761, "image file too large: 10485761 bytes (max 10485760 bytes)"},
  };
  for (const Case& c : cases) {
    MediaAttachment a{c.type, c.mime, MediaSource{MediaSource::Url{"https://x"}}, c.size};
    auto r = a.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.mime << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.mime;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

using kestovan::test::repeat;

TEST(ImageGenRequest, Validates) {
  struct Case {
    std::string prompt;
    ImageGenModel model;
    std::string size, quality;
    std::uint8_t count;
    std::string error;
  };
  using M = ImageGenModel;
  const std::vector<Case> cases = {
      {"a cat", M::DallE3, "1024x1024", "hd", 1, ""},
      {"", M::DallE3, "1024x1024", "hd", 1, "Image generation prompt cannot be empty"},
      {repeat("a", 4000), M::DallE3, "1024x1024", "hd", 1, ""},
      {repeat("é", 2001), M::DallE3, "1024x1024", "hd", 1, "Prompt too long: 4002 chars (max 4000)"},
      {"line\nfeed\ttab\rcr", M::DallE3, "1024x1024", "hd", 1, ""},
      {"vertical\vtab", M::DallE3, "1024x1024", "hd", 1, "Prompt contains invalid control characters"},
      {"next\u0085line", M::DallE3, "1024x1024", "hd", 1, "Prompt contains invalid control characters"},
      {"del\x7f", M::DallE3, "1024x1024", "hd", 1, "Prompt contains invalid control characters"},
      {"x", M::DallE3, "512x512", "hd", 2,
       "Invalid size '512x512' for dall-e-3. Allowed: [\"1024x1024\", \"1792x1024\", \"1024x1792\"]"},
      {"x", M::DallE2, "1024X1024", "low", 1,
       "Invalid size '1024X1024' for dall-e-2. Allowed: [\"256x256\", \"512x512\", \"1024x1024\"]"},
      {"x", M::DallE2, "1024x1024", "low", 4, ""},
      {"x", M::DallE3, "1792x1024", "hd", 2, "DALL-E 3 only supports count=1"},
      {"x", M::DallE2, "256x256", "low", 5, "Invalid count 5 for dall-e-2. Must be 1-4"},
      {"x", M::GptImage1, "1536x1024", "auto", 0, "Invalid count 0 for gpt-image-1. Must be 1-4"},
      {"x", M::DallE3, "1024x1792", "high", 1, "Invalid quality 'high' for DALL-E 3. Must be 'standard' or 'hd'"},
      {"x", M::GptImage1, "1024x1536", "HD", 1,
       "Invalid quality 'HD'. Must be 'standard', 'auto', 'high', 'medium', or 'low'"},
      {"x", M::GptImage1, "1024x1536", "hd", 1,
       "Invalid quality 'hd'. Must be 'standard', 'auto', 'high', 'medium', or 'low'"},
      {"x", M::GptImage1, "1024x1536", "medium", 3, ""},
  };
  for (const Case& c : cases) {
    ImageGenRequest req{c.prompt, c.model, c.size, c.quality, c.count};
    auto r = req.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.prompt.substr(0, 20) << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.prompt.substr(0, 20);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(MediaConfigSections, ReadTomlWithDefaults) {
  auto m = base::from_toml<MediaConfig>("max_concurrency = 5\nunknown = 1\n");
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_TRUE(m->image_description);
  EXPECT_TRUE(m->audio_transcription);
  EXPECT_FALSE(m->video_description);
  EXPECT_EQ(m->max_concurrency, 5u);
  EXPECT_FALSE(m->image_provider.has_value());

  auto full = base::from_toml<MediaConfig>(
      "image_description = false\nvideo_description = true\nimage_provider = \"openai\"\n");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(base::to_toml(*full).value(),
            "image_description = false\naudio_transcription = true\nvideo_description = true\n"
            "max_concurrency = 2\nimage_provider = \"openai\"\n");
  EXPECT_EQ(base::to_json(*full), R"({"image_description":false,"audio_transcription":true,"video_description":true,)"
                                  R"("max_concurrency":2,"image_provider":"openai","audio_provider":null})");

  auto bad = base::from_toml<MediaConfig>("max_concurrency = \"two\"\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid type: string \"two\", expected u64");

  auto links = base::from_toml<LinkConfig>("enabled = true\n");
  ASSERT_TRUE(links.has_value());
  EXPECT_TRUE(links->enabled);
  EXPECT_EQ(links->max_links, 3u);
  EXPECT_EQ(links->max_content_bytes, 102400u);
  EXPECT_EQ(links->timeout_secs, 10u);
  EXPECT_EQ(base::to_json(*links), R"({"enabled":true,"max_links":3,"max_content_bytes":102400,"timeout_secs":10})");

  // MessagePack named form, and the positional form with trailing fields defaulted.
  const base::Bytes named = {0x84, 0xa7, 'e', 'n', 'a', 'b',  'l',  'e', 'd', 0xc2, 0xa9, 'm',  'a',  'x',  '_',
                             'l',  'i',  'n', 'k', 's', 0x03, 0xb1, 'm', 'a', 'x',  '_',  'c',  'o',  'n',  't',
                             'e',  'n',  't', '_', 'b', 'y',  't',  'e', 's', 0xce, 0x00, 0x01, 0x90, 0x00, 0xac,
                             't',  'i',  'm', 'e', 'o', 'u',  't',  '_', 's', 'e',  'c',  's',  0x0a};
  EXPECT_EQ(base::to_msgpack(LinkConfig{}), named);
  auto positional = base::from_msgpack<LinkConfig>(base::Bytes{0x92, 0xc3, 0x05});
  ASSERT_TRUE(positional.has_value());
  EXPECT_TRUE(positional->enabled);
  EXPECT_EQ(positional->max_links, 5u);
  EXPECT_EQ(positional->timeout_secs, 10u);
}

TEST(MediaUnderstanding, WireForms) {
  MediaUnderstanding u{MediaType::Audio, "hello", "groq", "whisper"};
  EXPECT_EQ(base::to_json(u), R"({"media_type":"audio","description":"hello","provider":"groq","model":"whisper"})");
  // Named MessagePack: fixmap of 4, keys in declaration order.
  base::Bytes mp = base::to_msgpack(u);
  const base::Bytes expected = {0x84, 0xaa, 'm',  'e', 'd',  'i', 'a', '_', 't',  'y', 'p', 'e', 0xa5, 'a',  'u',  'd',
                                'i',  'o',  0xab, 'd', 'e',  's', 'c', 'r', 'i',  'p', 't', 'i', 'o',  'n',  0xa5, 'h',
                                'e',  'l',  'l',  'o', 0xa8, 'p', 'r', 'o', 'v',  'i', 'd', 'e', 'r',  0xa4, 'g',  'r',
                                'o',  'q',  0xa5, 'm', 'o',  'd', 'e', 'l', 0xa7, 'w', 'h', 'i', 's',  'p',  'e',  'r'};
  EXPECT_EQ(mp, expected);
  // Positional form reads back the same record.
  const base::Bytes positional = {0x94, 0xa5, 'v', 'i', 'd', 'e', 'o', 0xa1, 'd', 0xa1, 'p', 0xa1, 'm'};
  auto r = base::from_msgpack<MediaUnderstanding>(positional);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->media_type, MediaType::Video);
  EXPECT_EQ(r->model, "m");

  auto bad = base::from_json<MediaUnderstanding>(R"({"media_type":"Image","description":"","provider":"","model":""})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "unknown variant `Image`, expected one of `image`, `audio`, `video`");
}

}  // namespace
}  // namespace kestovan::types
