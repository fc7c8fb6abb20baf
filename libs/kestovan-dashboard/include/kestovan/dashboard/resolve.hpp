#pragma once
// Which dashboard a request gets: a development tree on disk, the installed sideload
// bundle (only while it matches its signed archive), or the parts built into the program.
// Nothing is cached but the bundle check, which is keyed by the files' identities, so edits
// show on the next page load.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestovan::dashboard {

struct DashboardSource {
  enum class Kind : std::uint8_t { Embedded, DevDisk, Sideload };
  Kind kind = Kind::Embedded;
  std::filesystem::path dir;  // the root directory for DevDisk and Sideload

  // "embedded", "dev-disk" or "sideload".
  std::string_view label() const;
};

namespace resolve {

DashboardSource resolve_dashboard_source(const std::filesystem::path& home);

// The page for the source; a directory that cannot give a whole page gives the embedded
// page and a warning.
std::string assemble_html(const DashboardSource& source);

}  // namespace resolve

}  // namespace kestovan::dashboard
