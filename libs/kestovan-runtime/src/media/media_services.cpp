#include "kestovan/runtime/media/media_services.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::media {

namespace {

bool key_present(const char* name) {
  const char* v = std::getenv(name);
  return v && base::utf8::is_valid(v);
}

}  // namespace

std::optional<std::string> detect_vision_provider() {
  if (key_present("ANTHROPIC_API_KEY")) return "anthropic";
  if (key_present("OPENAI_API_KEY")) return "openai";
  if (key_present("GEMINI_API_KEY") || key_present("GOOGLE_API_KEY")) return "gemini";
  return std::nullopt;
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace kestovan::runtime::media

namespace kestovan::runtime::media::image_gen {

std::expected<std::vector<std::string>, std::string> save_images_to_workspace(
    const types::ImageGenResult& result, const std::filesystem::path& workspace_root) {
  auto dir = workspace_root / "output";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create output dir: " + ec.message());
  auto stamp = utc_stamp();
  std::vector<std::string> written;
  for (std::size_t i = 0; i < result.images.size(); ++i) {
    auto name =
        result.images.size() == 1 ? fmt::format("image_{}.png", stamp) : fmt::format("image_{}_{}.png", stamp, i);
    auto bytes = base::base64_decode(result.images[i].data_base64);
    if (!bytes) return std::unexpected(std::string("Failed to decode base64 image: invalid base64 text"));
    if (bytes->size() > types::media::kMaxImageBytes)
      return std::unexpected(std::string("Decoded image exceeds 10MB limit"));
    auto path = dir / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out)
      return std::unexpected(fmt::format("Failed to write image to {}: {}", path.string(), std::strerror(errno)));
    written.push_back(path.string());
  }
  return written;
}

}  // namespace kestovan::runtime::media::image_gen
