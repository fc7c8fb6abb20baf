#include "kestovan/kernel/plix_intelligence_overlays.hpp"

#include <fmt/core.h>

#include <fstream>

#include "kernel_log.hpp"
#include "plix_library_files.hpp"

namespace kestovan::kernel::plix_intelligence_overlays {

namespace fs = std::filesystem;

namespace {
// The set is empty until the PLIX toolchain defines the overlays; its revision says so.
constexpr std::string_view kOverlaysRevision = "0";
}  // namespace

std::string_view overlays_revision() { return kOverlaysRevision; }

std::expected<std::size_t, std::string> materialize_intelligence_overlays(const fs::path& home) {
  if (detail::plix_skip_switch("KESTOVAN_SKIP_INTELLIGENCE_OVERLAYS")) {
    kernel_log()->debug("Skipping intelligence overlays (KESTOVAN_SKIP_INTELLIGENCE_OVERLAYS)");
    return 0;
  }
  const fs::path dir = home / "plix-library" / "intelligence";
  if (auto made = detail::create_dirs(dir); !made) return std::unexpected(made.error());
  auto written = detail::write_changed_files(dir, detail::plix_intelligence_files());
  if (!written) return written;
  {
    std::ofstream stamp(dir / ".kestovan-intelligence-overlays-revision.txt", std::ios::binary | std::ios::trunc);
    if (stamp)
      stamp << fmt::format("{}\nEmbedded overlays (kestovan-kernel plix_intelligence_overlays).\n", kOverlaysRevision);
  }
  if (*written > 0)
    kernel_log()->info("Materialized PLIX intelligence overlays count={} dir={}", *written, dir.string());
  return written;
}

}  // namespace kestovan::kernel::plix_intelligence_overlays
