#pragma once
// Whole-file reads and writes. A file the system rewrites is written to a ".tmp" sibling,
// flushed to disk and renamed over the target, so a crash leaves the old or the new
// content, never a mix.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestovan::base {

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view data);
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// The sibling path used for the temporary copy ("<name>.tmp").
std::filesystem::path tmp_sibling(const std::filesystem::path& target);

}  // namespace kestovan::base
