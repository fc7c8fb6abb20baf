#include "kestovan/channels/bridge/images.hpp"

#include <gtest/gtest.h>

#include "bridge/fakes.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/channels/bridge/dispatch.hpp"
#include "kestovan/channels/router/router.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"

namespace kestovan::channels {
namespace {

using kestovan::test::HttpTestServer;
using kestovan::test::ScriptedResponse;
using Alt = types::ContentBlockAlternatives;

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";

// Text blocks as their text, image blocks as "<media type> <byte count>".
std::vector<std::string> shown(const std::vector<types::ContentBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    if (const auto* t = b.get_if<Alt::Text>()) out.push_back(t->text);
    if (const auto* i = b.get_if<Alt::Image>()) {
      out.push_back(i->media_type + " " + std::to_string(base::base64_decode(i->data).value_or("").size()));
    }
  }
  return out;
}

struct ImageFixture : ::testing::Test {
  HttpTestServer server;
  ImageFetchOptions allowed{.ssrf_allowed_hosts = {"127.0.0.1"}};

  std::vector<std::string> fetch(const std::string& path, ScriptedResponse r, std::optional<std::string> caption = {},
                                 ImageFetchOptions options = {}) {
    server.enqueue("GET", path.substr(0, path.find('?')), std::move(r));
    if (options.ssrf_allowed_hosts.empty()) options = allowed;
    return shown(kestovan::test::run(download_image_to_blocks(server.base_url() + path, std::move(caption), options)));
  }
  static ScriptedResponse body(std::string bytes, std::string type = "") {
    ScriptedResponse r;
    r.body = std::move(bytes);
    if (!type.empty()) r.headers = {{"Content-Type", type}};
    return r;
  }
};

TEST_F(ImageFixture, FiveMebibytesAndNotOneByteMore) {
  const std::string full(kMaxImageBytes, 'x');
  EXPECT_EQ(fetch("/a", body(full, "image/png"), "cat"), (std::vector<std::string>{"cat", "image/png 5242880"}));
  EXPECT_EQ(fetch("/b", body(full + "x", "image/png"), "cat"),
            (std::vector<std::string>{"[Image too large for vision (5120 KB)]\nCaption: cat"}));
  EXPECT_EQ(fetch("/c", body(full + "x", "image/png"), ""),
            (std::vector<std::string>{"[Image too large for vision (5120 KB)]\nCaption: "}));
  // Without a declared length the body is read only up to the limit.
  ScriptedResponse chunked;
  chunked.chunks = ScriptedResponse::split_bytes(full + "xyz", 1 << 20);
  EXPECT_EQ(fetch("/d", chunked), (std::vector<std::string>{"[Image too large for vision (5120 KB)]"}));
}

TEST_F(ImageFixture, MediaTypeFromHeaderBytesOrUrl) {
  const std::string gif = "GIF89a....";
  struct Case {
    std::string path;
    std::string bytes;
    std::string header;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/p1", kPng, "image/jpeg; charset=binary", "image/jpeg"},
      {"/p2", gif, "Image/PNG", "image/gif"},
      {"/p3", gif, "image/", "image/"},
      {"/p4", kPng, "application/octet-stream", "image/png"},
      {"/p.webp?size=large", "unknown bytes", "", "image/webp"},
      {"/P.PNG", "unknown bytes", "", "image/jpeg"},
      {"/p.gif", "unknown bytes", "text/plain", "image/gif"},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.path, body(c.bytes, c.header));
    ASSERT_EQ(got.size(), 1u) << c.path;
    EXPECT_EQ(got[0], c.type + " " + std::to_string(c.bytes.size())) << c.header;
  }
}

TEST_F(ImageFixture, RefusedAddressesErrorStatusesAndRedirects) {
  // Loopback is refused unless the operator allows it.
  auto refused = fetch("/a", body(kPng, "image/png"), std::nullopt, ImageFetchOptions{.ssrf_allowed_hosts = {"x.invalid"}});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("[Image download failed: SSRF blocked")) << refused[0];

  EXPECT_EQ(fetch("/missing", ScriptedResponse::text(404, "<html>no</html>", "text/html")),
            (std::vector<std::string>{"[Image download failed: HTTP 404 Not Found]"}));

  ScriptedResponse hop;
  hop.status = 302;
  hop.headers = {{"Location", "/final.png"}};
  server.enqueue("GET", "/final.png", body(kPng));
  EXPECT_EQ(fetch("/hop", hop), (std::vector<std::string>{"image/png 12"}));

  ScriptedResponse to_metadata;
  to_metadata.status = 302;
  to_metadata.headers = {{"Location", "http://169.254.169.254/latest/meta-data"}};
  auto blocked = fetch("/meta", to_metadata);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_TRUE(blocked[0].starts_with("[Image download failed: SSRF blocked")) << blocked[0];
}

TEST(ImageMagic, FirstBytesDecide) {
  struct Case {
    std::string bytes;
    std::optional<std::string> type;
  };
  const std::vector<Case> cases = {
      {"\xFF\xD8", std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF", std::nullopt},
      {"GIF8", "image/gif"},
      {kPng, "image/png"},
      {"RIFF1234WEBP", "image/webp"},
      {"RIFF1234WEB", std::nullopt},
      {"hello world!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_image_magic(c.bytes), c.type) << c.bytes;
}

TEST(ImageDispatch, ADownloadedImageReachesTheAgentAsBlocks) {
  HttpTestServer server;
  server.enqueue("GET", "/cat.png", ScriptedResponse{.status = 200, .headers = {}, .body = kPng});
  auto journal = std::make_shared<fake::Journal>();
  auto handle = std::make_shared<fake::ScriptedHandle>(journal);
  handle->add_agent("assistant");
  auto message = fake::text_message("");
  message.content = content::Image{server.base_url() + "/cat.png", "my cat"};
  DispatchContext ctx{.handle = handle, .router = std::make_shared<AgentRouter>(),
                      .adapter = std::make_shared<fake::RecordingAdapter>(journal), .rate_limiter = ChannelRateLimiter(),
                      .options = {}};
  ctx.options.images.ssrf_allowed_hosts = {"127.0.0.1"};
  kestovan::test::run(dispatch_message(message, ctx));
  EXPECT_EQ(journal->with_prefix("send_blocks"),
            (std::vector<std::string>{"send_blocks assistant: text my cat + image image/png"}));
  EXPECT_EQ(journal->lines().back(), "record_delivery assistant fake u1 sent");
}

}  // namespace
}  // namespace kestovan::channels
