#include "kestovan/api/webchat/dashboard_assets.hpp"

#include <filesystem>
#include <system_error>

#include "kestovan/dashboard/assets.hpp"
#include "webchat/embedded_assets.hpp"

namespace kestovan::api {

namespace fs = std::filesystem;

namespace webchat {

namespace {

constexpr std::string_view kManifest = R"({
  "name": "Kestovan",
  "short_name": "Kestovan",
  "description": "Open-source Agent Operating System",
  "start_url": "/",
  "display": "standalone",
  "background_color": "#0a0a0f",
  "theme_color": "#080706",
  "icons": [
    {"src": "/logo.png", "sizes": "192x192", "type": "image/png"},
    {"src": "/logo.png", "sizes": "512x512", "type": "image/png"}
  ]
}
)";

constexpr std::string_view kServiceWorker =
    "self.addEventListener('fetch', (event) => {\n"
    "  event.respondWith(fetch(event.request));\n"
    "});\n";

}  // namespace

std::string_view embedded_manifest_json() { return kManifest; }
std::string_view embedded_sw_js() { return kServiceWorker; }

}  // namespace webchat

namespace {

class LibraryDashboard final : public DashboardAssets {
 public:
  DashboardSource resolve_dashboard_source(const fs::path& home) const override {
    return dashboard::resolve::resolve_dashboard_source(home);
  }
  std::string assemble_html(const DashboardSource& source) const override {
    return dashboard::resolve::assemble_html(source);
  }
  std::string read_bytes(const DashboardSource& source, std::string_view relative,
                         std::string_view embedded) const override {
    return dashboard::assets::read_bytes(source, relative, embedded);
  }
  std::string read_text(const DashboardSource& source, std::string_view relative,
                        std::string_view embedded) const override {
    return dashboard::assets::read_text(source, relative, embedded);
  }
  std::optional<InstalledDashboardManifest> load_installed_manifest(const fs::path& home) const override {
    return dashboard::sideload::load_installed_manifest(home);
  }
  std::optional<InstalledDashboardManifest> load_pending_reload(const fs::path& home) const override {
    return dashboard::sideload::load_pending_reload(home);
  }
  std::expected<void, std::string> clear_pending_reload(const fs::path& home) const override {
    auto cleared = dashboard::sideload::clear_pending_reload(home);
    if (!cleared) return std::unexpected(cleared.error().text());
    return {};
  }
  void spawn_update_check(boost::asio::any_io_executor ex, const fs::path& home) const override {
    dashboard::sideload::spawn_dashboard_update_check(std::move(ex), home);
  }
};

}  // namespace

std::shared_ptr<DashboardAssets> default_dashboard() { return std::make_shared<LibraryDashboard>(); }

}  // namespace kestovan::api
