#pragma once
// Where the dashboard page and its static files come from: the parts built into the
// program, a development directory, or an installed sideload bundle under the data home.
// The page handler and the sideload routes use this interface; `default_dashboard` answers
// through the dashboard library, and tests may put a fake in its place.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/dashboard/resolve.hpp"
#include "kestovan/dashboard/sideload.hpp"

namespace kestovan::api {

using DashboardSource = dashboard::DashboardSource;
using InstalledDashboardManifest = dashboard::InstalledDashboardManifest;

class DashboardAssets {
 public:
  virtual ~DashboardAssets() = default;

  virtual DashboardSource resolve_dashboard_source(const std::filesystem::path& home) const = 0;
  // The whole page, with "__NONCE__" in the nonce attribute of every script block it adds
  // and the analytics placeholder (with its line feed) as the body of the first one.
  virtual std::string assemble_html(const DashboardSource& source) const = 0;
  // The file under a directory source when it can be read, else the embedded copy.
  virtual std::string read_bytes(const DashboardSource& source, std::string_view relative,
                                 std::string_view embedded) const = 0;
  // The same for text; a file that is not UTF-8 counts as unreadable.
  virtual std::string read_text(const DashboardSource& source, std::string_view relative,
                                std::string_view embedded) const = 0;
  virtual std::optional<InstalledDashboardManifest> load_installed_manifest(
      const std::filesystem::path& home) const = 0;
  virtual std::optional<InstalledDashboardManifest> load_pending_reload(const std::filesystem::path& home) const = 0;
  // Deletes the pending-reload marker when it is a file; the error text is "IO: " and the cause.
  virtual std::expected<void, std::string> clear_pending_reload(const std::filesystem::path& home) const = 0;
  // Starts the background update check for the data home; build_router calls it once.
  virtual void spawn_update_check(boost::asio::any_io_executor, const std::filesystem::path&) const {}
};

// The dashboard library's page parts, sources and sideloaded releases.
std::shared_ptr<DashboardAssets> default_dashboard();

// The analytics placeholder of the assembled page, with its line feed (32 bytes).
inline constexpr std::string_view kPosthogConfigPlaceholder = "/*__KESTOVAN_POSTHOG_CONFIG__*/\n";
inline constexpr std::string_view kNoncePlaceholder = "__NONCE__";

}  // namespace kestovan::api
