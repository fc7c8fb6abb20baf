#pragma once
// Shared steps of the two PLIX library writers.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "embedded_assets.hpp"

namespace kestovan::kernel::detail {

// "1", or "true" in any letter case.
bool plix_skip_switch(std::string_view variable);

std::expected<void, std::string> create_dirs(const std::filesystem::path& dir);

// Writes every file of `set` below `dir` whose bytes differ from the file on disk; returns
// how many were written.
std::expected<std::size_t, std::string> write_changed_files(const std::filesystem::path& dir,
                                                            std::span<const EmbeddedFile> set);

}  // namespace kestovan::kernel::detail
