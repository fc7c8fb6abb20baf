#pragma once
// Sideloaded dashboard releases. A background check reads a release description from a
// feed, downloads its ZIP bundle, checks the bundle's SHA-256 and the Ed25519 signature over
// that digest with the key the build carries, extracts it and swaps it in as
// dashboard/current below the data home. The archive and its signature stay beside it
// (current.zip, current.sig), so every page request can tell whether the files still match
// what was signed; a bundle edited after the install is not served.
//
//   dashboard/current/        the installed bundle         dashboard/previous/   the one it replaced
//   dashboard/manifest.json   what is installed            dashboard/pending_reload.json  until the page reloads

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"

namespace kestovan::dashboard {

// What the feed serves; other keys are ignored.
struct DashboardRelease {
  std::string version;
  std::string url;
  std::string sha256;                    // hex of the ZIP bytes; case and outer spaces do not matter
  std::optional<std::string> signature;  // base64 of the Ed25519 signature over the sha256 text

  static constexpr std::string_view record_name = "DashboardRelease";
  static constexpr auto fields = base::record_fields(base::field("version", &DashboardRelease::version).required(),
                                                     base::field("url", &DashboardRelease::url).required(),
                                                     base::field("sha256", &DashboardRelease::sha256).required(),
                                                     base::field("signature", &DashboardRelease::signature));
};

// The record of an installed bundle ("dashboard/manifest.json") and of one the page has not
// reloaded yet ("dashboard/pending_reload.json").
struct InstalledDashboardManifest {
  std::string version;
  std::string sha256;
  std::string installed_at;  // whole seconds since 1970 as decimal text

  static constexpr std::string_view record_name = "InstalledDashboardManifest";
  static constexpr auto fields =
      base::record_fields(base::field("version", &InstalledDashboardManifest::version).required(),
                          base::field("sha256", &InstalledDashboardManifest::sha256).required(),
                          base::field("installed_at", &InstalledDashboardManifest::installed_at).required());
};

struct SideloadError {
  enum class Kind : std::uint8_t { Http, Json, Verify, Io, Zip };
  Kind kind = Kind::Io;
  std::string detail;

  // "HTTP: ", "JSON: ", "verify: ", "IO: " or "zip: " and the detail.
  std::string text() const;
};

namespace sideload {

// Bounds on what a release may bring: the feed's body, the archive, and what it unpacks to.
inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;
inline constexpr std::size_t kMaxArchiveBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxUnpackedBytes = 256 * 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 4096;

// Starts the hourly check (the first after 15 s) on the executor and returns at once.
void spawn_dashboard_update_check(boost::asio::any_io_executor ex, std::filesystem::path home);
// One check: the feed, then an install unless the same bundle is installed. Skipped when
// KESTOVAN_DASHBOARD_AUTO_UPDATE trimmed is "0"; failures are logged.
boost::asio::awaitable<void> run_dashboard_update_check(std::filesystem::path home);

boost::asio::awaitable<std::expected<DashboardRelease, SideloadError>> fetch_release_feed();
boost::asio::awaitable<std::expected<void, SideloadError>> install_release(std::filesystem::path home,
                                                                           DashboardRelease release);

// The digest, then the signature with the build's key.
std::expected<void, SideloadError> verify_release(const DashboardRelease& release, std::string_view bytes);
// Standard base64 with canonical padding, after trimming outer white space.
std::expected<std::string, std::string> base64_decode(std::string_view text);
// Unpacks the archive into a fresh `staging`. Only folders and regular files are written;
// an entry that is a link, names an absolute path or climbs out with "..", or an archive
// past the bounds above, refuses the whole bundle.
std::expected<void, SideloadError> extract_zip_to_staging(std::string_view bytes, const std::filesystem::path& staging);
// Writes through a ".tmp" sibling (the extension replaced), flushed, renamed over the target.
std::expected<void, SideloadError> atomic_write(const std::filesystem::path& path, std::string_view bytes);

std::optional<InstalledDashboardManifest> load_installed_manifest(const std::filesystem::path& home);
std::optional<InstalledDashboardManifest> load_pending_reload(const std::filesystem::path& home);
std::expected<void, SideloadError> write_pending_reload(const std::filesystem::path& home,
                                                        const InstalledDashboardManifest& manifest);
// Deletes the marker when it is a regular file; nothing to delete is success.
std::expected<void, SideloadError> clear_pending_reload(const std::filesystem::path& home);

// Whether dashboard/current holds exactly the files of dashboard/current.zip, whose
// signature (current.sig) checks with the build's key; the error says why not. Results are
// kept per set of file identities (device, inode, size, times), so unchanged files are not
// read again.
std::expected<void, std::string> installed_bundle_matches(const std::filesystem::path& home);

}  // namespace sideload

}  // namespace kestovan::dashboard

KESTOVAN_EXTERN_RECORD(kestovan::dashboard::DashboardRelease);
KESTOVAN_EXTERN_RECORD(kestovan::dashboard::InstalledDashboardManifest);
