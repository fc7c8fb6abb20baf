#pragma once
// The file-writing step of atomic_write with its rename exchangeable, so a test can make
// the rename fail and check that nothing is lost.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestovan::kernel::detail {

using RenameFn = int (*)(const char* from, const char* to);

std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target);

std::expected<void, std::error_code> atomic_write_with(const std::filesystem::path& path, std::string_view text,
                                                       RenameFn rename_fn);

}  // namespace kestovan::kernel::detail
