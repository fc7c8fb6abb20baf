#include "kestovan/runtime/tools/media_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kestovan/base/crypto.hpp"
#include "kestovan/runtime/tools/web_tools.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/search_fakes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HttpTestServer;
using test::ScriptedResponse;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct MemoryUploads : GeneratedUploads {
  std::vector<std::tuple<std::string, std::string, std::string>> stored;
  std::expected<std::string, std::string> store(std::string_view type, std::string_view name,
                                                std::string data) override {
    stored.emplace_back(type, name, std::move(data));
    return "/api/uploads/u" + std::to_string(stored.size());
  }
};

struct ScriptedMedia : media::MediaEngine {
  mutable std::vector<types::MediaAttachment> seen;
  std::optional<std::string> provider;
  boost::asio::awaitable<std::expected<types::MediaUnderstanding, std::string>> transcribe_audio(
      types::MediaAttachment a) const override {
    if (auto v = a.validate(); !v) co_return std::unexpected(v.error());
    seen.push_back(a);
    co_return types::MediaUnderstanding{types::MediaType::Audio, "hello there", "groq", "whisper-large-v3"};
  }
  std::optional<std::string> image_provider() const override { return provider; }
};

struct ScriptedTts : media::TtsEngine {
  boost::asio::awaitable<std::expected<tts::TtsResult, std::string>> synthesize(
      std::string text, std::optional<std::string>, std::optional<std::string>) const override {
    if (text.empty()) co_return std::unexpected(std::string("Text cannot be empty"));
    co_return tts::TtsResult{"ID3-audio", "mp3", "openai", 800};
  }
};

// ---- image_analyze: formats and sizes over fixtures ------------------------------------------

std::string png(std::uint32_t w, std::uint32_t h) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (auto v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
  return b + std::string(5, '\0');
}

TEST(ImageAnalyze, FormatsAndDimensionsFromTheBytes) {
  std::string gif = "GIF89a" + std::string("\x40\x01\xf0\x00", 4) + std::string(10, '\0');
  std::string bmp = "BM" + std::string(16, '\0') + std::string("\x20\0\0\0", 4) + std::string("\x9c\xff\xff\xff", 4);
  std::string jpeg =
      std::string("\xff\xd8\xff\xe0\x00\x04\x00\x00", 8) + std::string("\xff\xc2\x00\x11\x08\x00\x78\x00\xa0\x03", 10);
  std::string jpeg_c5 = std::string("\xff\xd8\xff\xc5\x00\x11\x08\x00\x78\x00\xa0\x03", 12);
  struct Case {
    const char* name;
    std::string bytes;
    std::string format;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dims;
  };
  const std::vector<Case> cases = {
      {"png", png(640, 480), "png", std::pair{640u, 480u}},
      {"truncated png", png(640, 480).substr(0, 20), "png", std::nullopt},
      {"gif", gif, "gif", std::pair{320u, 240u}},
      {"top-down bmp", bmp, "bmp", std::pair{32u, 100u}},
      {"progressive jpeg", jpeg, "jpeg", std::pair{160u, 120u}},
      {"jpeg without a frame", jpeg_c5, "jpeg", std::nullopt},
      {"truncated jpeg", jpeg.substr(0, 12), "jpeg", std::nullopt},
      {"webp needs 13 bytes", std::string("RIFF\0\0\0\0WEBPx", 13), "webp", std::nullopt},
      {"12-byte riff", std::string("RIFF\0\0\0\0WEBP", 12), "unknown", std::nullopt},
      {"ico", std::string("\0\0\1\0\1\0", 6), "ico", std::nullopt},
      {"three bytes", "abc", "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    auto format = detect_image_format(c.bytes);
    EXPECT_EQ(format, c.format) << c.name;
    EXPECT_EQ(extract_image_dimensions(c.bytes, format), c.dims) << c.name;
  }
  for (auto [n, text] : std::vector<std::pair<std::uint64_t, std::string>>{{0, "0 B"},
                                                                           {1023, "1023 B"},
                                                                           {1024, "1.0 KB"},
                                                                           {1536, "1.5 KB"},
                                                                           {1280, "1.2 KB"},
                                                                           {1048575, "1024.0 KB"},
                                                                           {1048576, "1.0 MB"}})
    EXPECT_EQ(human_size(n), text) << n;
}

TEST(ImageAnalyze, ReadsOnlyWorkspaceFilesAndPreviewsThem) {
  test::TempDir ws;
  write_file(ws.path() / "photo.jpg", png(2, 3));
  write_file(ws.path() / "big.bin", std::string(524289, 'x'));
  auto got = test::run(tool_image_analyze(json{{"path", "photo.jpg"}, {"prompt", "what"}}, ws.path()));
  ASSERT_TRUE(got.has_value()) << got.error();
  auto j = json::parse(*got);
  EXPECT_EQ(j["format"], "png");
  EXPECT_EQ(j["width"], 2);
  EXPECT_EQ(j["height"], 3);
  EXPECT_EQ(j["base64_preview"], base::base64_encode(png(2, 3)));
  EXPECT_EQ(j["prompt"], "what");
  EXPECT_TRUE(j.contains("note"));
  auto big = json::parse(*test::run(tool_image_analyze(json{{"path", "big.bin"}}, ws.path())));
  EXPECT_EQ(big["base64_preview"],
            base::base64_encode(std::string(65536, 'x')) + "... [truncated, 524289 total bytes]");
  EXPECT_FALSE(big.contains("width"));

  write_file(ws.path() / "huge.png", std::string(types::media::kMaxImageBytes + 1, 'h'));
  EXPECT_EQ(test::run(tool_image_analyze(json{{"path", "huge.png"}}, ws.path())),
            std::unexpected(std::string("image file too large: 10485761 bytes (max 10485760 bytes)")));
  EXPECT_EQ(test::run(tool_image_analyze(json{{"path", "../etc/passwd"}}, ws.path())),
            std::unexpected(std::string("Path traversal denied: '..' components are forbidden")));
  EXPECT_FALSE(test::run(tool_image_analyze(json{{"path", "/etc/hostname"}}, ws.path())).has_value());
  EXPECT_FALSE(test::run(tool_image_analyze(json{{"path", "photo.jpg"}}, std::nullopt)).has_value());
  EXPECT_EQ(test::run(tool_image_analyze(json{{"path", 3}}, ws.path())),
            std::unexpected(std::string("Missing 'path' parameter")));
}

// ---- canvas ---------------------------------------------------------------------------------

TEST(CanvasPresent, RulesRefuseActiveContent) {
  struct Case {
    std::string html;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", "Empty HTML content"},
      {" ", ""},
      {"<SCRIPT>x</SCRIPT>", "Forbidden HTML tag detected: <script"},
      {"</iframe><script>", "Forbidden HTML tag detected: <script"},
      {"</script>", "Forbidden HTML tag detected: </script"},
      {"<embedded-note>", "Forbidden HTML tag detected: <embed"},
      {"<objection>", "Forbidden HTML tag detected: <object"},
      {"<appletree>", "Forbidden HTML tag detected: <applet"},
      {"<b onclick=\"x()\">", "Forbidden event handler attribute detected (on* attributes are not allowed)"},
      {"<body ONLOAD  = x>", "Forbidden event handler attribute detected (on* attributes are not allowed)"},
      {"we are online   = yes", "Forbidden event handler attribute detected (on* attributes are not allowed)"},
      {"on=1 data-on=x button=1", ""},
      {"<a onload=x href='javascript:y'>",
       "Forbidden event handler attribute detected (on* attributes are not allowed)"},
      {"<a href='JAVASCRIPT:y'>", "Forbidden URL scheme detected: javascript:"},
      {"<img src='data:image/png;base64,AAAA'>", ""},
      {"<a href='DATA:TEXT/HTML,x'>", "Forbidden URL scheme detected: data:text/html"},
      {"vbscript:x", "Forbidden URL scheme detected: vbscript:"},
      {std::string(524288, 'a'), ""},
      {std::string(524289, 'a'), "HTML too large: 524289 bytes (max 524288)"},
  };
  for (const auto& c : cases) {
    auto got = sanitize_canvas_html(c.html, 524288);
    if (c.refusal.empty())
      EXPECT_EQ(got, c.html) << c.html.substr(0, 40);
    else
      EXPECT_EQ(got, std::unexpected(c.refusal)) << c.html.substr(0, 40);
  }
}

TEST(CanvasPresent, SavesAPageThatCannotRunOrLoadAnything) {
  test::TempDir ws;
  auto got = test::run(tool_canvas_present(json{{"html", "<h1>Report</h1>\n<p>ok</p>"}, {"title", "A<&B"}}, ws.path()));
  ASSERT_TRUE(got.has_value()) << got.error();
  auto j = json::parse(*got);
  EXPECT_EQ(j["title"], "A<&B");
  fs::path saved = j["saved_to"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), ws.path() / "output");
  EXPECT_TRUE(saved.filename().string().starts_with("canvas_"));
  EXPECT_EQ(saved.filename().string().size(), 36u);
  auto page = read_all(saved);
  EXPECT_EQ(j["size_bytes"], page.size());
  EXPECT_TRUE(
      page.starts_with("<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>A&lt;&amp;B</title>"
                       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none';"));
  EXPECT_NE(page.find("script-src 'none'"), std::string::npos);
  EXPECT_NE(page.find("form-action 'none'"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</head>\n<body>\n<h1>Report</h1>\n<p>ok</p>\n</body>\n</html>"));

  EXPECT_FALSE(test::run(tool_canvas_present(json{{"html", "<p>x</p>"}}, std::nullopt)).has_value());
  EXPECT_EQ(test::run(tool_canvas_present(json{{"html", nullptr}}, ws.path())),
            std::unexpected(std::string("Missing 'html' parameter")));
}

// ---- engines handed in by the speech subsystem ----------------------------------------------

TEST(MediaEngineTools, TranscriptionReadsWorkspaceFilesAndUploads) {
  test::TempDir ws, uploads;
  auto engine = std::make_shared<ScriptedMedia>();
  media::MediaServices services;
  services.media = engine;
  write_file(ws.path() / "clip.WAV", "RIFFwav");
  write_file(ws.path() / "song.aac", "aac");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  write_file(uploads.path() / id, "webm-bytes");

  auto stt = test::run(tool_speech_to_text(json{{"path", "clip.WAV"}}, ws.path(), services));
  ASSERT_TRUE(stt.has_value()) << stt.error();
  EXPECT_EQ(*stt,
            "{\n  \"model\": \"whisper-large-v3\",\n  \"provider\": \"groq\",\n  \"transcript\": \"hello there\"\n}");
  EXPECT_EQ(engine->seen.back().mime_type, "audio/mpeg");  // exact-case extension lookup

  auto path_form =
      test::run(tool_media_transcribe(json{{"path", " clip.WAV "}}, ws.path(), std::nullopt, services, uploads.path()));
  ASSERT_TRUE(path_form.has_value()) << path_form.error();
  EXPECT_EQ(engine->seen.back().mime_type, "audio/wav");
  EXPECT_EQ(*path_form,
            "{\n  \"media_type\": \"audio\",\n  \"description\": \"hello there\",\n  \"provider\": \"groq\",\n"
            "  \"model\": \"whisper-large-v3\"\n}");
  auto upload = test::run(
      tool_media_transcribe(json{{"file_id", id}, {"path", "song.aac"}, {"content_type", " audio/webm;codecs=opus "}},
                            ws.path(), std::nullopt, services, uploads.path()));
  ASSERT_TRUE(upload.has_value()) << upload.error();
  EXPECT_EQ(engine->seen.back().size_bytes, 10u);
  EXPECT_EQ(engine->seen.back().mime_type, "audio/webm");

  struct Refusal {
    json input;
    std::string error;
  };
  for (const auto& r : std::vector<Refusal>{
           {json{{"path", "song.aac"}}, "Unsupported audio format: .aac"},
           {json{{"path", "a/../clip.WAV"}}, "Path traversal denied: '..' components are forbidden"},
           {json{{"file_id", "voice_1.webm"}}, "Invalid file_id: expected the upload UUID"},
           {json{{"file_id", "  "}}, "Missing 'path' or 'file_id'."},
           {json{{"file_id", id}, {"content_type", "video/webm"}},
            "Unsupported MIME type 'video/webm' for Audio media"},
       }) {
    auto got = test::run(tool_media_transcribe(r.input, ws.path(), std::nullopt, services, uploads.path()));
    ASSERT_FALSE(got.has_value()) << r.input.dump();
    EXPECT_TRUE(got.error().starts_with(r.error)) << got.error();
  }
  write_file(ws.path() / "long.mp3", std::string(types::media::kMaxAudioBytes + 1, 'a'));
  EXPECT_EQ(test::run(tool_speech_to_text(json{{"path", "long.mp3"}}, ws.path(), services)),
            std::unexpected(std::string("audio file too large: 20971521 bytes (max 20971520 bytes)")));
  EXPECT_EQ(test::run(tool_speech_to_text(json{{"path", "clip.WAV"}}, ws.path(), media::MediaServices{})),
            std::unexpected(std::string("Media engine not available for speech-to-text")));
}

TEST(MediaEngineTools, DescriptionPlaceholderIsMarkedAsAnError) {
  test::TempDir ws;
  auto engine = std::make_shared<ScriptedMedia>();
  engine->provider = "Anthropic";
  media::MediaServices services;
  services.media = engine;
  write_file(ws.path() / "a.PNG", png(1, 1));
  write_file(ws.path() / "b.bmp", "BM");
  auto got = test::run(tool_media_describe(json{{"path", "a.PNG"}}, ws.path(), services));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "{\n  \"media_type\": \"image\",\n  \"description\": \"[Image description would be generated by "
            "Anthropic provider]\",\n  \"provider\": \"Anthropic\",\n  \"model\": \"unknown\"\n}");
  EXPECT_EQ(test::run(tool_media_describe(json{{"path", "b.bmp"}}, ws.path(), services)),
            std::unexpected(std::string("Unsupported MIME type 'image/bmp' for Image media")));
}

TEST(MediaEngineTools, SpeechLandsInTheWorkspaceAndTheUploadStore) {
  test::TempDir ws;
  auto uploads = std::make_shared<MemoryUploads>();
  media::MediaServices services;
  services.tts = std::make_shared<ScriptedTts>();
  services.uploads = uploads;
  auto got = test::run(tool_text_to_speech(json{{"text", "hi there"}, {"voice", 7}}, ws.path(), services));
  ASSERT_TRUE(got.has_value()) << got.error();
  auto j = json::parse(*got);
  EXPECT_EQ(j["audio_url"], "/api/uploads/u1");
  EXPECT_EQ(j["size_bytes"], 9);
  fs::path saved = j["saved_to"].get<std::string>();
  EXPECT_TRUE(saved.filename().string().starts_with("tts_"));
  EXPECT_EQ(read_all(saved), "ID3-audio");
  ASSERT_EQ(uploads->stored.size(), 1u);
  EXPECT_EQ(std::get<0>(uploads->stored[0]), "audio/mpeg");
  EXPECT_EQ(test::run(tool_text_to_speech(json{{"text", ""}}, ws.path(), services)),
            std::unexpected(std::string("Text cannot be empty")));
  EXPECT_EQ(test::run(tool_text_to_speech(json{{"text", 42}}, ws.path(), services)),
            std::unexpected(std::string("Missing 'text' parameter")));
  EXPECT_EQ(test::run(tool_text_to_speech(json{{"text", "x"}}, ws.path(), media::MediaServices{})),
            std::unexpected(std::string("TTS engine not available. Ensure tts.enabled=true in config.")));
}

// ---- services over loopback fakes -----------------------------------------------------------

TEST(ImageGenerate, AsksOpenAiAndStoresTheCopies) {
  HttpTestServer openai;
  test::TempDir ws;
  test::EnvGuard key("OPENAI_API_KEY", "sk-test");
  auto uploads = std::make_shared<MemoryUploads>();
  media::MediaServices services;
  services.openai_origin = openai.base_url();
  services.uploads = uploads;
  auto picture = png(4, 4);
  openai.replace(
      "POST", "/v1/images/generations",
      ScriptedResponse::json(
          200,
          json{{"created", 1},
               {"data", {{{"b64_json", base::base64_encode(picture)}, {"revised_prompt", "a red cat, watercolour"}}}}}
              .dump()));
  auto got = test::run(tool_image_generate(json{{"prompt", "a cat"}}, ws.path(), services));
  ASSERT_TRUE(got.has_value()) << got.error();
  auto sent = openai.requests_to("/v1/images/generations");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      R"({"model":"dall-e-3","n":1,"prompt":"a cat","quality":"hd","response_format":"b64_json","size":"1024x1024"})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-test");
  auto j = json::parse(*got);
  EXPECT_EQ(j["image_urls"], json::array({"/api/uploads/u1"}));
  EXPECT_EQ(j["images_generated"], 1);
  EXPECT_EQ(j["revised_prompt"], "a red cat, watercolour");
  ASSERT_EQ(j["saved_to"].size(), 1u);
  EXPECT_EQ(read_all(j["saved_to"][0].get<std::string>()), picture);
  EXPECT_EQ(std::get<2>(uploads->stored[0]), picture);
  EXPECT_EQ(std::get<0>(uploads->stored[0]), "image/png");
  EXPECT_TRUE(got->starts_with("{\n  \"image_urls\": ["));

  // The other models get "standard" when no quality is given, and no quality in the body.
  ASSERT_TRUE(
      test::run(tool_image_generate(json{{"prompt", "x"}, {"model", "dalle2"}, {"count", 9}, {"size", "256x256"}},
                                    std::nullopt, services))
          .has_value());
  EXPECT_EQ(openai.requests_to("/v1/images/generations").back().body,
            R"({"model":"dall-e-2","n":4,"prompt":"x","response_format":"b64_json","size":"256x256"})");

  openai.replace("POST", "/v1/images/generations", ScriptedResponse::json(429, std::string(600, 'e')));
  auto refused = test::run(tool_image_generate(json{{"prompt", "x"}}, std::nullopt, services));
  EXPECT_EQ(refused, std::unexpected("Image generation failed (HTTP 429 Too Many Requests): " + std::string(500, 'e')))
      << (refused ? *refused : refused.error());
  EXPECT_EQ(
      test::run(tool_image_generate(json{{"prompt", "x"}, {"model", "DALL-E-3"}}, std::nullopt, services)),
      std::unexpected(std::string("Unknown image model: DALL-E-3. Use 'dall-e-3', 'dall-e-2', or 'gpt-image-1'.")));
  EXPECT_EQ(test::run(tool_image_generate(json{{"prompt", "x"}, {"count", 2}}, std::nullopt, services)),
            std::unexpected(std::string("DALL-E 3 only supports count=1")));
  test::EnvGuard unset("OPENAI_API_KEY", std::nullopt);
  EXPECT_EQ(test::run(tool_image_generate(json{{"prompt", "x"}}, std::nullopt, services)),
            std::unexpected(std::string("OPENAI_API_KEY not set. Image generation requires an OpenAI API key.")));
}

TEST(LocationGet, ReadsTheServiceAnswer) {
  HttpTestServer geo;
  media::MediaServices services;
  services.geolocation_origin = geo.base_url();
  geo.replace(
      "GET", "/json/",
      ScriptedResponse::json(
          200, R"({"status":"success","country":"Germany","regionName":"Berlin","city":"Berlin",)"
               R"("zip":"","lat":52.52,"lon":13.4,"timezone":"Europe/Berlin","isp":"X","query":"1.2.3.4","extra":1})"));
  auto got = test::run(tool_location_get(services));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(json::parse(*got),
            json::parse(R"({"city":"Berlin","country":"Germany","ip":"1.2.3.4","isp":"X","lat":52.52,)"
                        R"("lon":13.4,"region":"Berlin","timezone":"Europe/Berlin","zip":""})"));
  auto sent = geo.requests_to("/json/");
  EXPECT_EQ(sent[0].query, "fields=status,message,country,regionName,city,zip,lat,lon,timezone,isp,query");
  EXPECT_EQ(sent[0].header("user-agent"), "Kestovan/0.1");
  for (auto [status, body, error] : std::vector<std::tuple<unsigned, std::string, std::string>>{
           {200, R"({"status":"fail","message":"private range"})", "Location lookup failed: private range"},
           {200, R"({"status":"Success"})", "Location lookup failed: Unknown error"},
           {200, "[1]", "Location lookup failed: Unknown error"},
           {503, "{}", "Location API returned 503 Service Unavailable"}}) {
    geo.replace("GET", "/json/", ScriptedResponse::json(status, body));
    EXPECT_EQ(test::run(tool_location_get(services)), std::unexpected(error));
  }
}

TEST(FallbackWebTools, SearchAndGuardedFetch) {
  HttpTestServer site;
  site.replace("GET", "/html/",
               ScriptedResponse::text(200, test::ddg_page({{"A", "https://a.example/", "s"}}), "text/html"));
  auto found = test::run(tool_web_search_legacy(json{{"query", "q"}, {"max_results", 2.5}}, site.base_url()));
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_NE(found->find("Search results for 'q':\n\n1. A\n   URL: https://a.example/\n   s\n\n"), std::string::npos);
  site.replace("GET", "/html/", ScriptedResponse::text(500, "<html>oops</html>", "text/html"));
  EXPECT_EQ(test::run(tool_web_search_legacy(json{{"query", ""}}, site.base_url())), "No results found for ''.");
  EXPECT_EQ(test::run(tool_web_search_legacy(json{{"query", 1}}, site.base_url())),
            std::unexpected(std::string("Missing 'query' parameter")));

  EXPECT_EQ(test::run(tool_web_fetch_legacy(json{{"url", site.base_url() + "/x"}})),
            std::unexpected(std::string("SSRF blocked: 127.0.0.1 resolves to private IP 127.0.0.1")));
  EXPECT_EQ(test::run(tool_web_fetch_legacy(json{{"url", 5}})),
            std::unexpected(std::string("Missing 'url' parameter")));
  web::GuardOptions admit{.allowed_hosts = {"127.0.0.1"}};
  std::string body = std::string(49999, 'a') + "\u00e9";  // 50001 bytes; byte 50000 inside the last character
  site.replace("GET", "/page", ScriptedResponse::text(200, body, "text/html"));
  auto page = test::run(web_fetch_legacy_guarded(json{{"url", site.base_url() + "/page"}}, admit));
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(*page, "HTTP 200 OK\n\n" + std::string(49999, 'a') + "... [truncated, 50001 total bytes]");
  site.replace("GET", "/away", ScriptedResponse{.status = 302, .headers = {{"Location", "http://169.254.169.254/"}}});
  EXPECT_EQ(test::run(web_fetch_legacy_guarded(json{{"url", site.base_url() + "/away"}}, admit)),
            std::unexpected(std::string("SSRF blocked: 169.254.169.254 is a restricted hostname")));
}

}  // namespace
}  // namespace kestovan::runtime::tools
