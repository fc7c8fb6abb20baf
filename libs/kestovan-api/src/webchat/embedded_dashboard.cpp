#include <filesystem>
#include <system_error>

#include "kestovan/api/webchat/dashboard_assets.hpp"
#include "kestovan/base/file.hpp"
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

// Until the dashboard's parts are built in, the page says what is running and where the
// API is. It carries the same placeholders as the full page.
constexpr std::string_view kStandinPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestovan Dashboard</title>
<link rel="icon" href="/favicon.ico" type="image/x-icon">
<link rel="icon" href="/logo.png" type="image/png">
<link rel="manifest" href="/manifest.json">
<meta name="theme-color" content="#080706">
<style>
body { background: #080706; color: #f0e6d8; font-family: sans-serif; margin: 0; }
main { max-width: 40rem; margin: 4rem auto; padding: 0 1.5rem; line-height: 1.5; }
h1 { color: #f0a830; font-weight: 600; }
code { background: #1c1915; padding: 0.1rem 0.3rem; border-radius: 0.2rem; }
</style>
</head>
<body>
<main>
<img src="/logo.png" alt="" width="64" height="64">
<h1>Kestovan</h1>
<p>The agent daemon is running. This build carries no dashboard yet; the HTTP API answers on this address,
for example <code>/api/health</code> and <code>/api/status</code>.</p>
<p id="health">Checking the daemon&hellip;</p>
</main>
<script nonce="__NONCE__">/*__KESTOVAN_POSTHOG_CONFIG__*/
</script>
<script nonce="__NONCE__">
fetch('/api/health').then((r) => r.json()).then((h) => {
  document.getElementById('health').textContent = 'Daemon ' + h.version + ': ' + h.status + '.';
}).catch(() => {
  document.getElementById('health').textContent = 'The daemon did not answer.';
});
</script>
</body>
</html>
)";

std::optional<InstalledDashboardManifest> load_manifest_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  auto manifest = base::from_json<InstalledDashboardManifest>(*text);
  if (!manifest) return std::nullopt;
  return *manifest;
}

class EmbeddedDashboard final : public DashboardAssets {
 public:
  DashboardSource resolve_dashboard_source(const fs::path&) const override { return {}; }
  std::string assemble_html(const DashboardSource&) const override { return std::string(kStandinPage); }
  std::string read_bytes(const DashboardSource&, std::string_view, std::string_view embedded) const override {
    return std::string(embedded);
  }
  std::string read_text(const DashboardSource&, std::string_view, std::string_view embedded) const override {
    return std::string(embedded);
  }
  std::optional<InstalledDashboardManifest> load_installed_manifest(const fs::path& home) const override {
    return load_manifest_file(home / "dashboard" / "manifest.json");
  }
  std::optional<InstalledDashboardManifest> load_pending_reload(const fs::path& home) const override {
    return load_manifest_file(home / "dashboard" / "pending_reload.json");
  }
  std::expected<void, std::string> clear_pending_reload(const fs::path& home) const override {
    auto path = home / "dashboard" / "pending_reload.json";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    if (!fs::remove(path, ec) && ec) return std::unexpected("IO: " + ec.message());
    return {};
  }
};

}  // namespace

std::string_view embedded_manifest_json() { return kManifest; }
std::string_view embedded_sw_js() { return kServiceWorker; }
std::string_view embedded_standin_page() { return kStandinPage; }

}  // namespace webchat

std::string_view DashboardSource::label() const {
  switch (kind) {
    case Kind::DevDisk:
      return "dev-disk";
    case Kind::Sideload:
      return "sideload";
    case Kind::Embedded:
      break;
  }
  return "embedded";
}

std::shared_ptr<DashboardAssets> embedded_dashboard() { return std::make_shared<webchat::EmbeddedDashboard>(); }

}  // namespace kestovan::api
