#include "kestovan/dashboard/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::dashboard::paths {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultFeed = "https://kestovan.dev/downloads/kestovan/dashboard/latest.json";

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !base::utf8::is_valid(raw)) return std::nullopt;
  return std::string(raw);
}

bool holds_body_part(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::is_regular_file(dir / "index_body.html", ec);
}

}  // namespace

bool dev_disk_reload_enabled() {
  auto v = env_text("KESTOVAN_DASHBOARD_DEV");
  if (!v) return false;
  auto t = base::ascii_lower(base::utf8::trim(*v));
  return t == "1" || t == "true" || t == "yes";
}

std::optional<fs::path> dev_static_root() {
  auto v = env_text("KESTOVAN_DASHBOARD_ROOT");
  if (!v) return std::nullopt;
  fs::path dir(std::string(base::utf8::trim(*v)));
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<fs::path> discover_dev_static_root() {
  if (auto root = dev_static_root()) return root;
  // The source tree keeps its libraries in "libs": from its root, from a library's folder,
  // and from a folder two levels down (a build directory such as build/ci).
  for (const char* candidate :
       {"libs/kestovan-dashboard/static", "../kestovan-dashboard/static", "../../libs/kestovan-dashboard/static"}) {
    if (holds_body_part(candidate)) return fs::path(candidate);
  }
  return std::nullopt;
}

std::string dashboard_feed_url() {
  if (auto v = env_text("KESTOVAN_DASHBOARD_FEED")) return *v;
  return std::string(kDefaultFeed);
}

}  // namespace kestovan::dashboard::paths
