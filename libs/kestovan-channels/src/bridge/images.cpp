#include "kestovan/channels/bridge/images.hpp"

#include <fmt/format.h>

#include <charconv>

#include "channels_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/web/ssrf.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using Blocks = std::vector<types::ContentBlock>;

std::optional<std::string> detect_image_magic(std::string_view b) {
  if (b.size() <= 2) return std::nullopt;
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() == 3) return std::nullopt;
  if (b.substr(0, 4) == "GIF8") return "image/gif";
  if (b.substr(0, 4) == "\x89PNG") return "image/png";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::string media_type_from_url(std::string_view url) {
  if (url.find(".png") != std::string_view::npos) return "image/png";
  if (url.find(".gif") != std::string_view::npos) return "image/gif";
  if (url.find(".webp") != std::string_view::npos) return "image/webp";
  return "image/jpeg";
}

std::optional<std::string> image_media_type_from_header(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  value = base::ascii_trim(value.substr(0, value.find(';')));
  if (!value.starts_with("image/")) return std::nullopt;
  return std::string(value);
}

namespace {

Blocks text_block(std::string text) { return {types::ContentBlockAlternatives::Text{std::move(text), std::nullopt}}; }

Blocks download_failed(const std::string& why) {
  log()->warn("Failed to download image from channel: {}", why);
  return text_block(fmt::format("[Image download failed: {}]", why));
}

Blocks too_large(std::uint64_t n, const std::optional<std::string>& caption) {
  log()->warn("Image too large ({} bytes), skipping vision \xE2\x80\x94 sending as text", n);
  std::string text = fmt::format("[Image too large for vision ({} KB)]", n / 1024);
  if (caption) text += "\nCaption: " + *caption;
  return text_block(std::move(text));
}

std::optional<std::uint64_t> declared_length(const base::HttpStream& s) {
  auto v = s.header("content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace

asio::awaitable<Blocks> download_image_to_blocks(std::string url, std::optional<std::string> caption,
                                                  ImageFetchOptions options) {
  base::HttpClientOptions http;
  http.follow_redirects = false;  // the guard follows them, checking every hop
  http.connect_timeout = options.connect_timeout;
  http.request_timeout = options.request_timeout;
  auto client = base::HttpClient::create(std::move(http));
  if (!client) co_return download_failed(client.error().message);

  runtime::web::GuardOptions guard;
  guard.allowed_hosts = options.ssrf_allowed_hosts;
  guard.max_redirects = options.max_redirects;
  auto opened = co_await runtime::web::guarded_open(*client, base::HttpRequest::get(url), guard);
  if (!opened) co_return download_failed(opened.error().message);
  auto& stream = *opened;
  const auto status = stream.status();
  if (status < 200 || status >= 300) co_return download_failed(fmt::format("HTTP {} {}", status, stream.reason()));

  std::optional<std::string> header_type;
  if (auto ct = stream.header("content-type")) header_type = image_media_type_from_header(*ct);
  // A declared size over the limit is refused before any of the body is read.
  if (auto n = declared_length(stream); n && *n > kMaxImageBytes) co_return too_large(*n, caption);
  std::string body;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) {
      log()->warn("Failed to read image bytes: {}", chunk.error().message);
      co_return text_block(fmt::format("[Image read failed: {}]", chunk.error().message));
    }
    if (!*chunk) break;
    body += **chunk;
    // Reading stops here; dropping the stream cancels the rest of the transfer.
    if (body.size() > kMaxImageBytes) co_return too_large(body.size(), caption);
  }
  std::string media = header_type ? *header_type : detect_image_magic(body).value_or(media_type_from_url(url));
  Blocks out;
  if (caption && !caption->empty()) out.emplace_back(types::ContentBlockAlternatives::Text{*caption, std::nullopt});
  out.emplace_back(types::ContentBlockAlternatives::Image{std::move(media), base::base64_encode(body)});
  co_return out;
}

}  // namespace kestovan::channels
