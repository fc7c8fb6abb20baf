#include "kestovan/dashboard/resolve.hpp"

#include <system_error>

#include "kestovan/base/log.hpp"
#include "kestovan/dashboard/assemble.hpp"
#include "kestovan/dashboard/paths.hpp"
#include "kestovan/dashboard/sideload.hpp"

namespace kestovan::dashboard {

namespace fs = std::filesystem;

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

namespace resolve {

DashboardSource resolve_dashboard_source(const fs::path& home) {
  if (paths::dev_disk_reload_enabled()) {
    if (auto root = paths::discover_dev_static_root()) return {DashboardSource::Kind::DevDisk, *root};
  }
  auto current = home / "dashboard" / "current";
  std::error_code ec;
  if (fs::is_regular_file(current / "index_body.html", ec)) {
    // The check logs its own warning, once per set of files it looked at.
    if (sideload::installed_bundle_matches(home)) return {DashboardSource::Kind::Sideload, current};
  }
  return {};
}

std::string assemble_html(const DashboardSource& source) {
  if (source.kind == DashboardSource::Kind::Embedded) return assemble_embedded();
  auto page = assemble_from_dir(source.dir);
  if (page) return std::move(*page);
  base::logger("dashboard")
      ->warn("dashboard disk assemble failed; falling back to embedded error={} root={}", page.error(),
             source.dir.string());
  return assemble_embedded();
}

}  // namespace resolve

}  // namespace kestovan::dashboard
