#include "kestovan/runtime/tools/media_tools.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/tools/file_tools.hpp"
#include "runtime_log.hpp"
#include "tools/tool_input.hpp"

namespace kestovan::runtime::tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

template <class J>
std::string pretty(const J& j) {
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

constexpr std::string_view kTraversal = "Path traversal denied: '..' components are forbidden";

bool has_parent_component(std::string_view path) {
  for (const auto& part : fs::path(path))
    if (part == "..") return true;
  return false;
}

// Files the media tools read are the agent's own: inside its workspace (or the library behind
// "plix-library/"), never anywhere else on the machine.
std::expected<fs::path, std::string> workspace_file(std::string_view path, const OptionalPath& root,
                                                    const OptionalPath& library = std::nullopt) {
  if (has_parent_component(path)) return std::unexpected(std::string(kTraversal));
  if (!root) return std::unexpected(std::string("No workspace: media files are read from the agent's workspace only"));
  return resolve_file_path_read(path, root, library);
}

// The whole file, unless it is larger than `max_bytes` (then the refusal names the kind, as
// the media checks do, and nothing is read).
std::expected<std::string, std::string> read_capped(const fs::path& path, std::uint64_t max_bytes,
                                                    std::string_view kind, std::string_view read_error) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec && size > max_bytes)
    return std::unexpected(fmt::format("{} file too large: {} bytes (max {} bytes)", kind, size, max_bytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}{}", read_error, std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("{}{}", read_error, std::strerror(errno)));
  return data;
}

asio::awaitable<std::expected<std::string, std::string>> read_capped_async(fs::path path, std::uint64_t max_bytes,
                                                                           std::string kind, std::string read_error) {
  auto work = [path = std::move(path), max_bytes, kind = std::move(kind), read_error = std::move(read_error)] {
    return read_capped(path, max_bytes, kind, read_error);
  };
  auto running = base::run_blocking(std::move(work));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error().message);
  co_return std::move(*done);
}

std::string extension_of(const fs::path& path) {
  auto name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  auto ext = name.substr(dot + 1);
  return base::utf8::is_valid(ext) ? ext : std::string();
}

std::string audio_mime_for(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kAudio[] = {
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},   {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},  {"flac", "audio/flac"}, {"webm", "audio/webm"},
  };
  for (const auto& [e, m] : kAudio)
    if (e == ext) return std::string(m);
  return {};
}

types::MediaAttachment audio_attachment(const std::string& bytes, const std::string& mime) {
  types::MediaAttachment a;
  a.media_type = types::MediaType::Audio;
  a.mime_type = mime;
  a.source.location = types::MediaSource::Base64{base::base64_encode(bytes), mime};
  a.size_bytes = bytes.size();
  return a;
}

std::string understanding_text(const types::MediaUnderstanding& u) {
  nlohmann::ordered_json j = {{"media_type", std::string(types::to_string(u.media_type))},
                              {"description", u.description},
                              {"provider", u.provider},
                              {"model", u.model}};
  return pretty(j);
}

bool is_uuid_form(std::string_view t) {
  auto hex = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  };
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() == 32) return hex(t);
  if (t.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u})
    if (t[i] != '-') return false;
  return hex(t.substr(0, 8)) && hex(t.substr(9, 4)) && hex(t.substr(14, 4)) && hex(t.substr(19, 4)) &&
         hex(t.substr(24, 12));
}

std::string audio_content_type(std::string_view format) {
  if (format == "mp3") return "audio/mpeg";
  if (format == "opus") return "audio/ogg";
  return "audio/" + std::string(format);
}

std::expected<void, std::string> write_bytes(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

// ---- image_generate -------------------------------------------------------------------------

asio::awaitable<ToolOutcome> tool_image_generate(const json& input, OptionalPath workspace_root,
                                                 const media::MediaServices& services) {
  auto prompt = detail::input_string(input, "prompt");
  if (!prompt) co_return std::unexpected("Missing 'prompt' parameter");
  std::string model_text = detail::input_string(input, "model").value_or("dall-e-3");
  types::ImageGenModel model;
  if (model_text == "dall-e-3" || model_text == "dalle-3" || model_text == "dalle3") {
    model = types::ImageGenModel::DallE3;
  } else if (model_text == "dall-e-2" || model_text == "dalle-2" || model_text == "dalle2") {
    model = types::ImageGenModel::DallE2;
  } else if (model_text == "gpt-image-1" || model_text == "gpt_image_1") {
    model = types::ImageGenModel::GptImage1;
  } else {
    co_return std::unexpected(
        fmt::format("Unknown image model: {}. Use 'dall-e-3', 'dall-e-2', or 'gpt-image-1'.", model_text));
  }
  types::ImageGenRequest req;
  req.prompt = *prompt;
  req.model = model;
  req.size = detail::input_string(input, "size").value_or("1024x1024");
  // "hd" fits DALL-E 3 only; the other models take "standard".
  req.quality =
      detail::input_string(input, "quality").value_or(model == types::ImageGenModel::DallE3 ? "hd" : "standard");
  req.count = 1;
  if (input.is_object())
    if (auto it = input.find("count"); it != input.end())
      if (auto n = detail::non_negative_integer(*it))
        req.count = static_cast<std::uint8_t>(std::min<std::uint64_t>(*n, 4));
  if (auto valid = req.validate(); !valid) co_return std::unexpected(valid.error());

  const char* raw_key = std::getenv("OPENAI_API_KEY");
  if (!raw_key || !base::utf8::is_valid(raw_key))
    co_return std::unexpected("OPENAI_API_KEY not set. Image generation requires an OpenAI API key.");
  nlohmann::ordered_json body = {
      {"model", std::string(types::to_string(model))}, {"n", req.count}, {"prompt", req.prompt}};
  if (model == types::ImageGenModel::DallE3) body["quality"] = req.quality;
  body["response_format"] = "b64_json";
  body["size"] = req.size;

  auto client = base::HttpClient::create({.request_timeout = std::chrono::seconds(120)});
  if (!client) co_return std::unexpected("Image generation API request failed: " + client.error().message);
  auto http = base::HttpRequest::post_json(services.openai_origin + "/v1/images/generations", base::compact_json(body));
  http.header("Authorization", std::string("Bearer ") + raw_key, /*sensitive=*/true);
  auto sending = client->send(std::move(http));
  auto res = co_await std::move(sending);
  if (!res) co_return std::unexpected("Image generation API request failed: " + res.error().message);
  if (!res->is_success()) {
    auto text = base::utf8::sanitize(res->body);
    auto cut = base::utf8::truncate(text, 500);
    co_return std::unexpected(fmt::format("Image generation failed (HTTP {} {}): {}", res->status,
                                          base::http_reason_phrase(res->status), cut));
  }
  json doc;
  try {
    doc = json::parse(res->body);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("Failed to parse image generation response: ") + e.what());
  }
  types::ImageGenResult result;
  result.model = std::string(types::to_string(model));
  if (doc.is_object() && doc.contains("data") && doc["data"].is_array()) {
    for (const auto& entry : doc["data"]) {
      std::string data;
      if (entry.is_object() && entry.contains("b64_json") && entry["b64_json"].is_string())
        data = entry["b64_json"].get<std::string>();
      if (data.size() > types::media::kMaxImageBytes) {
        log()->warn("Generated image data exceeds 10MB, skipping");
        continue;
      }
      if (!result.revised_prompt && entry.is_object() && entry.contains("revised_prompt") &&
          entry["revised_prompt"].is_string())
        result.revised_prompt = entry["revised_prompt"].get<std::string>();
      result.images.push_back({std::move(data), std::nullopt});
    }
  }
  if (result.images.empty()) co_return std::unexpected("No images returned by the API");

  json saved_to = json::array();
  if (workspace_root) {
    if (auto saved = media::image_gen::save_images_to_workspace(result, *workspace_root))
      saved_to = *saved;
    else
      log()->warn("Failed to save images to workspace: {}", saved.error());
  }
  json urls = json::array();
  if (services.uploads) {
    for (const auto& image : result.images) {
      auto bytes = base::base64_decode(image.data_base64);
      if (!bytes) continue;
      if (auto link = services.uploads->store("image/png", "image.png", std::move(*bytes))) urls.push_back(*link);
    }
  }
  json out = {{"image_urls", urls},
              {"images_generated", result.images.size()},
              {"model", result.model},
              {"revised_prompt", result.revised_prompt ? json(*result.revised_prompt) : json(nullptr)},
              {"saved_to", saved_to}};
  co_return pretty(out);
}

// ---- text_to_speech -------------------------------------------------------------------------

asio::awaitable<ToolOutcome> tool_text_to_speech(const json& input, OptionalPath workspace_root,
                                                 const media::MediaServices& services) {
  if (!services.tts) co_return std::unexpected("TTS engine not available. Ensure tts.enabled=true in config.");
  auto text = detail::input_string(input, "text");
  if (!text) co_return std::unexpected("Missing 'text' parameter");
  auto speaking =
      services.tts->synthesize(*text, detail::input_string(input, "voice"), detail::input_string(input, "format"));
  auto spoken = co_await std::move(speaking);
  if (!spoken) co_return std::unexpected(spoken.error());
  json saved_to = nullptr;
  if (workspace_root) {
    auto dir = *workspace_root / "output";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir))
      co_return std::unexpected("Failed to create output dir: " + (ec ? ec.message() : std::string("not a directory")));
    auto path = dir / fmt::format("tts_{}.{}", media::utc_stamp(), spoken->format);
    if (auto written = write_bytes(path, spoken->audio); !written)
      co_return std::unexpected("Failed to write audio file: " + written.error());
    saved_to = path.string();
  }
  json audio_url = nullptr;
  if (services.uploads) {
    if (auto link =
            services.uploads->store(audio_content_type(spoken->format), "speech." + spoken->format, spoken->audio))
      audio_url = *link;
  }
  json out = {{"audio_url", audio_url},   {"duration_estimate_ms", spoken->duration_estimate_ms},
              {"format", spoken->format}, {"provider", spoken->provider},
              {"saved_to", saved_to},     {"size_bytes", spoken->audio.size()}};
  co_return pretty(out);
}

// ---- speech_to_text and media_transcribe ----------------------------------------------------

asio::awaitable<ToolOutcome> tool_speech_to_text(const json& input, OptionalPath workspace_root,
                                                 const media::MediaServices& services) {
  if (!services.media) co_return std::unexpected("Media engine not available for speech-to-text");
  auto path_text = detail::input_string(input, "path");
  if (!path_text) co_return std::unexpected("Missing 'path' parameter");
  auto path = workspace_file(*path_text, workspace_root);
  if (!path) co_return std::unexpected(path.error());
  auto reading = read_capped_async(*path, types::media::kMaxAudioBytes, "audio", "Failed to read audio file: ");
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto ext = extension_of(*path);
  auto mime = audio_mime_for(ext.empty() ? "mp3" : ext);
  if (mime.empty()) mime = "audio/mpeg";
  auto transcribing = services.media->transcribe_audio(audio_attachment(*bytes, mime));
  auto heard = co_await std::move(transcribing);
  if (!heard) co_return std::unexpected(heard.error());
  json out = {{"model", heard->model}, {"provider", heard->provider}, {"transcript", heard->description}};
  co_return pretty(out);
}

asio::awaitable<ToolOutcome> tool_media_transcribe(const json& input, OptionalPath workspace_root,
                                                   OptionalPath library_dir, const media::MediaServices& services,
                                                   fs::path uploads_dir) {
  if (!services.media) co_return std::unexpected("Media engine not available. Check media configuration.");
  auto trimmed = [&](const char* name) -> std::optional<std::string> {
    auto v = detail::input_string(input, name);
    if (!v) return std::nullopt;
    auto t = std::string(base::utf8::trim(*v));
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
  };
  auto file_id = trimmed("file_id");
  auto path_text = trimmed("path");
  fs::path file;
  std::string mime;
  if (!file_id) {
    if (!path_text)
      co_return std::unexpected("Missing 'path' or 'file_id'. For voice uploads use file_id from the message hint.");
    auto resolved = workspace_file(*path_text, workspace_root, library_dir);
    if (!resolved) co_return std::unexpected(resolved.error());
    auto ext = base::ascii_lower(extension_of(*resolved));
    mime = audio_mime_for(ext);
    if (mime.empty()) co_return std::unexpected("Unsupported audio format: ." + ext);
    file = *resolved;
  } else {
    if (!is_uuid_form(*file_id))
      co_return std::unexpected(
          "Invalid file_id: expected the upload UUID from the message (format "
          "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx). If you used the display filename such as voice_\u2026.webm, use the "
          "file_id from the **Voice/audio attachments** block instead \u2014 not the synthetic name.");
    file = uploads_dir / *file_id;
    auto declared = trimmed("content_type");
    mime = types::media::normalize_mime_type(declared.value_or("audio/webm"));
  }
  auto reading = read_capped_async(file, types::media::kMaxAudioBytes, "audio", "Failed to read audio file: ");
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto transcribing = services.media->transcribe_audio(audio_attachment(*bytes, mime));
  auto heard = co_await std::move(transcribing);
  if (!heard) co_return std::unexpected(heard.error());
  co_return understanding_text(*heard);
}

// ---- media_describe -------------------------------------------------------------------------

asio::awaitable<ToolOutcome> tool_media_describe(const json& input, OptionalPath workspace_root,
                                                 const media::MediaServices& services) {
  if (!services.media) co_return std::unexpected("Media engine not available. Check media configuration.");
  auto path_text = detail::input_string(input, "path");
  if (!path_text) co_return std::unexpected("Missing 'path' parameter");
  auto path = workspace_file(*path_text, workspace_root);
  if (!path) co_return std::unexpected(path.error());
  auto reading = read_capped_async(*path, types::media::kMaxImageBytes, "image", "Failed to read image file: ");
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(bytes.error());
  static constexpr std::pair<std::string_view, std::string_view> kImage[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},   {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"},  {"svg", "image/svg+xml"},
  };
  auto ext = base::ascii_lower(extension_of(*path));
  std::string mime;
  for (const auto& [e, m] : kImage)
    if (e == ext) mime = m;
  if (mime.empty()) co_return std::unexpected("Unsupported image format: ." + ext);
  types::MediaAttachment a;
  a.media_type = types::MediaType::Image;
  a.mime_type = mime;
  a.source.location = types::MediaSource::Base64{base::base64_encode(*bytes), mime};
  a.size_bytes = bytes->size();
  if (auto valid = a.validate(); !valid) co_return std::unexpected(valid.error());
  auto provider = services.media->image_provider();
  if (!provider) provider = media::detect_vision_provider();
  if (!provider)
    co_return std::unexpected(
        "No vision-capable LLM provider configured. Set ANTHROPIC_API_KEY, OPENAI_API_KEY, or GEMINI_API_KEY");
  std::string model = *provider == "anthropic" ? "claude-sonnet-4-20250514"
                      : *provider == "openai"  ? "gpt-4o"
                      : *provider == "gemini"  ? "gemini-2.5-flash"
                                               : "unknown";
  types::MediaUnderstanding u{types::MediaType::Image,
                              fmt::format("[Image description would be generated by {} provider]", *provider),
                              *provider, model};
  // Nothing looked at the picture yet: the answer says which provider would, and is marked as
  // an error so no model takes the sentence for a description.
  co_return std::unexpected(understanding_text(u));
}

// ---- image_analyze --------------------------------------------------------------------------

std::string detect_image_format(std::string_view b) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 4 && at(0) == 0x89 && b.substr(1, 3) == "PNG") return "png";
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "jpeg";
  if (b.starts_with("GIF8")) return "gif";
  if (b.size() >= 13 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  if (b.starts_with("BM")) return "bmp";
  if (b.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 1 && at(3) == 0) return "ico";
  return "unknown";
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> extract_image_dimensions(std::string_view b,
                                                                                std::string_view format) {
  auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  auto be16 = [&](std::size_t i) { return (u8(i) << 8) | u8(i + 1); };
  auto le16 = [&](std::size_t i) { return u8(i) | (u8(i + 1) << 8); };
  auto be32 = [&](std::size_t i) { return (be16(i) << 16) | be16(i + 2); };
  auto le32 = [&](std::size_t i) { return le16(i) | (le16(i + 2) << 16); };
  if (format == "png" && b.size() >= 24) return std::pair{be32(16), be32(20)};
  if (format == "gif" && b.size() >= 10) return std::pair{le16(6), le16(8)};
  if (format == "bmp" && b.size() >= 26) {
    auto h = static_cast<std::int32_t>(le32(22));
    return std::pair{le32(18), static_cast<std::uint32_t>(h < 0 ? -static_cast<std::int64_t>(h) : h)};
  }
  if (format == "jpeg" && b.size() >= 4) {
    std::size_t n = b.size(), p = 2;
    while (p + 1 < n) {
      if (u8(p) != 0xFF) {
        ++p;
        continue;
      }
      if ((u8(p + 1) & ~3u) == 0xC0 && p + 9 < n) return std::pair{be16(p + 7), be16(p + 5)};
      if (p + 3 >= n) return std::nullopt;
      p += 2 + be16(p + 2);
    }
  }
  return std::nullopt;
}

std::string human_size(std::uint64_t n) {
  auto one_decimal = [](double v) {
    // Nearest tenth, an exact half to the even digit.
    double tenths = std::nearbyint(v * 10.0);
    return fmt::format("{:.1f}", tenths / 10.0);
  };
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return one_decimal(static_cast<double>(n) / 1024.0) + " KB";
  return one_decimal(static_cast<double>(n) / 1048576.0) + " MB";
}

asio::awaitable<ToolOutcome> tool_image_analyze(const json& input, OptionalPath workspace_root) {
  auto path_text = detail::input_string(input, "path");
  if (!path_text) co_return std::unexpected("Missing 'path' parameter");
  std::string prompt = detail::input_string(input, "prompt").value_or("");
  auto path = workspace_file(*path_text, workspace_root);
  if (!path) co_return std::unexpected(path.error());
  auto reading = read_capped_async(*path, types::media::kMaxImageBytes, "image",
                                   fmt::format("Failed to read image '{}': ", *path_text));
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto format = detect_image_format(*bytes);
  json out = {{"path", *path_text},
              {"format", format},
              {"file_size_bytes", bytes->size()},
              {"file_size_human", human_size(bytes->size())}};
  if (auto dims = extract_image_dimensions(*bytes, format)) {
    out["width"] = dims->first;
    out["height"] = dims->second;
  }
  if (!prompt.empty()) {
    out["prompt"] = prompt;
    out["note"] =
        "Vision analysis requires a vision-capable LLM. The base64 data is included for downstream processing.";
  }
  if (bytes->size() <= 524288)
    out["base64_preview"] = base::base64_encode(*bytes);
  else
    out["base64_preview"] = fmt::format("{}... [truncated, {} total bytes]",
                                        base::base64_encode(std::string_view(*bytes).substr(0, 65536)), bytes->size());
  co_return pretty(out);
}

// ---- canvas_present -------------------------------------------------------------------------

std::expected<std::string, std::string> sanitize_canvas_html(std::string_view html, std::size_t max_bytes) {
  if (html.empty()) return std::unexpected(std::string("Empty HTML content"));
  if (html.size() > max_bytes)
    return std::unexpected(fmt::format("HTML too large: {} bytes (max {})", html.size(), max_bytes));
  auto lower = base::utf8::to_lower(html);
  for (std::string_view tag :
       {"<script", "</script", "<iframe", "</iframe", "<object", "</object", "<embed", "<applet", "</applet"})
    if (lower.find(tag) != std::string::npos)
      return std::unexpected(fmt::format("Forbidden HTML tag detected: {}", tag));
  static const RE2 event_pattern = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    return RE2(R"(\bon[a-z]+[\t\n\x0B\f\r ]*=)", o);
  }();
  if (RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), event_pattern))
    return std::unexpected(std::string("Forbidden event handler attribute detected (on* attributes are not allowed)"));
  for (std::string_view scheme : {"javascript:", "vbscript:", "data:text/html"})
    if (lower.find(scheme) != std::string::npos)
      return std::unexpected(fmt::format("Forbidden URL scheme detected: {}", scheme));
  return std::string(html);
}

asio::awaitable<ToolOutcome> tool_canvas_present(const json& input, OptionalPath workspace_root) {
  auto html = detail::input_string(input, "html");
  if (!html) co_return std::unexpected("Missing 'html' parameter");
  std::string title = detail::input_string(input, "title").value_or("Canvas");
  auto accepted = sanitize_canvas_html(*html, 524288);
  if (!accepted) co_return std::unexpected(accepted.error());
  // A canvas is the agent's own output: without a workspace there is nowhere it belongs.
  if (!workspace_root) co_return std::unexpected("Failed to save canvas: the agent has no workspace");
  auto id = base::Uuid::v4().to_string();
  auto dir = *workspace_root / "output";
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto path = dir / fmt::format("canvas_{}_{}.html", media::utc_stamp(), id.substr(0, 8));
  std::string escaped;
  for (char c : title) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  // The dashboard shows the page; it may style itself and embed data images, nothing more.
  static constexpr std::string_view kPolicy =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "img-src data:; font-src data:; script-src 'none'; frame-src 'none'; child-src 'none'; object-src 'none'; "
      "form-action 'none'; base-uri 'none'\">";
  std::string page = "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>" + escaped + "</title>" +
                     std::string(kPolicy) + "</head>\n<body>\n" + *accepted + "\n</body>\n</html>";
  if (auto written = write_bytes(path, page); !written)
    co_return std::unexpected("Failed to save canvas: " + written.error());
  json out = {{"canvas_id", id},
              {"saved_to", base::utf8::sanitize(path.string())},
              {"size_bytes", page.size()},
              {"title", title}};
  co_return pretty(out);
}

// ---- location_get ---------------------------------------------------------------------------

asio::awaitable<ToolOutcome> tool_location_get(const media::MediaServices& services) {
  auto client = base::HttpClient::create({.request_timeout = std::chrono::seconds(10)});
  if (!client) co_return std::unexpected("Failed to create HTTP client: " + client.error().message);
  auto req =
      base::HttpRequest::get(services.geolocation_origin +
                             "/json/?fields=status,message,country,regionName,city,zip,lat,lon,timezone,isp,query");
  req.header("User-Agent", "Kestovan/0.1");
  auto opening = client->open(std::move(req));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected("Location request failed: " + opened.error().message);
  if (opened->status() < 200 || opened->status() > 299)
    co_return std::unexpected(
        fmt::format("Location API returned {} {}", opened->status(), base::http_reason_phrase(opened->status())));
  auto reading = opened->read_all();
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected("Failed to parse location response: " + body.error().message);
  json doc;
  try {
    doc = json::parse(*body);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("Failed to parse location response: ") + e.what());
  }
  if (!doc.is_object() || doc.value("status", json()) != json("success")) {
    std::string message = "Unknown error";
    if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) message = doc["message"];
    co_return std::unexpected("Location lookup failed: " + message);
  }
  auto field = [&](const char* name) { return doc.contains(name) ? doc[name] : json(nullptr); };
  json out = {{"city", field("city")},         {"country", field("country")},   {"ip", field("query")},
              {"isp", field("isp")},           {"lat", field("lat")},           {"lon", field("lon")},
              {"region", field("regionName")}, {"timezone", field("timezone")}, {"zip", field("zip")}};
  co_return pretty(out);
}

}  // namespace kestovan::runtime::tools
