#pragma once
// The intelligence overlays the kernel carries inside itself, written into the data home's
// plix-library/intelligence (the desktop runs this again after each library sync, which may
// replace that folder).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestovan::kernel::plix_intelligence_overlays {

std::string_view overlays_revision();

// Writes the overlay files that differ and the revision stamp; returns the number written.
// KESTOVAN_SKIP_INTELLIGENCE_OVERLAYS set to "1" or "true" (any case) skips everything.
std::expected<std::size_t, std::string> materialize_intelligence_overlays(const std::filesystem::path& home);

}  // namespace kestovan::kernel::plix_intelligence_overlays
