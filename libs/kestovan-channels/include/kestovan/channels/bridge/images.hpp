#pragma once
// A picture from a chat message made into content blocks a vision-capable agent can see:
// the caption (when there is one) and the image bytes in base64. When that is not possible
// the result is one text block saying why, and the caller falls back to a description.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/types/message.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kMaxImageBytes = 5 * 1024 * 1024;

struct ImageFetchOptions {
  // Hosts the operator lets through although they resolve to private addresses
  // (`web.fetch.ssrf_allowed_hosts`).
  std::vector<std::string> ssrf_allowed_hosts;
  unsigned max_redirects = 5;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{60'000};
};

// Never fails: every failure becomes a text block and a warning. The URL comes from a chat
// platform, so it and every redirect pass the SSRF check, only a 2xx answer counts and the
// body is read no further than the size limit.
boost::asio::awaitable<std::vector<types::ContentBlock>> download_image_to_blocks(
    std::string url, std::optional<std::string> caption, ImageFetchOptions options = {});

// JPEG, GIF, PNG or WebP by the first bytes.
std::optional<std::string> detect_image_magic(std::string_view bytes);
// PNG, GIF or WebP by a substring of the URL; JPEG otherwise.
std::string media_type_from_url(std::string_view url);
// The "image/..." media type of a content-type header value, parameters cut off.
std::optional<std::string> image_media_type_from_header(std::string_view value);

}  // namespace kestovan::channels
