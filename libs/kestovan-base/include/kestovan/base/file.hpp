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

// Replaces the file `name` (one name, no "/") of the open directory `dir_fd` the same way, for
// writers that must not re-resolve the folder's path and may run side by side:
//  - the temporary sibling gets a name of its own per write ("<name>.<random>.tmp", created
//    exclusively), so two writers never share one;
//  - an existing regular file keeps its permission bits; a new one gets 0666 less the umask;
//  - the rename replaces whatever stands at `name` (a symbolic link is replaced, not followed).
// A directory at `name` fails with EISDIR and leaves nothing behind.
std::expected<void, std::error_code> write_file_atomic(int dir_fd, std::string_view name, std::string_view data);

}  // namespace kestovan::base
