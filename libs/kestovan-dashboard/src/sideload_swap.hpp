#pragma once
// The swap of an extracted bundle into place, with the renames it makes passed in, so that
// tests can make one of them fail.

#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

#include "kestovan/dashboard/sideload.hpp"

namespace kestovan::dashboard::sideload::detail {

using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

std::error_code plain_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves current (folder, archive, signature) to previous and staging to current. A failed
// rename puts back what had moved, so the bundle that was served before stays served.
std::expected<void, SideloadError> swap_in_staging(const std::filesystem::path& dashboard_dir,
                                                   const RenameFn& rename = plain_rename);

}  // namespace kestovan::dashboard::sideload::detail
