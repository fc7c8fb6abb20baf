#pragma once
// Where the dashboard page and its static files come from: the parts built into the
// program, a development directory, or an installed sideload bundle under the data home.
// The page handler and the sideload routes use this interface; the dashboard library
// provides the full implementation. `embedded_dashboard` is the one built into this
// library: a small stand-in page with the placeholders the page handler fills, the
// embedded copies of the static files, and the sideload records read from the data home.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"

namespace kestovan::api {

struct DashboardSource {
  enum class Kind : std::uint8_t { Embedded, DevDisk, Sideload };
  Kind kind = Kind::Embedded;
  std::filesystem::path dir;  // the root directory for DevDisk and Sideload

  // "embedded", "dev-disk" or "sideload".
  std::string_view label() const;
};

// The record of an installed sideload bundle ("dashboard/manifest.json") and of one that
// waits for the page to reload ("dashboard/pending_reload.json").
struct InstalledDashboardManifest {
  std::string version;
  std::string sha256;
  std::string installed_at;

  static constexpr std::string_view record_name = "InstalledDashboardManifest";
  static constexpr auto fields =
      base::record_fields(base::field("version", &InstalledDashboardManifest::version).required(),
                          base::field("sha256", &InstalledDashboardManifest::sha256).required(),
                          base::field("installed_at", &InstalledDashboardManifest::installed_at).required());
};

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
};

std::shared_ptr<DashboardAssets> embedded_dashboard();

// The analytics placeholder of the assembled page, with its line feed (32 bytes).
inline constexpr std::string_view kPosthogConfigPlaceholder = "/*__KESTOVAN_POSTHOG_CONFIG__*/\n";
inline constexpr std::string_view kNoncePlaceholder = "__NONCE__";

}  // namespace kestovan::api
