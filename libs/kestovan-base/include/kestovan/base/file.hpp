#pragma once
// Whole-file reads and writes. A file the system rewrites is written to a temporary sibling
// of its own ("<name>.<random>.tmp"), flushed to disk and renamed over the target, so a crash
// leaves the old or the new content, never a mix, and writers of one file side by side each
// put a whole file of theirs in place.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kestovan::base {

// The replacement of an existing regular file gets that file's permission bits, a new file
// 0644, both less the umask: a rewrite keeps a stricter mode and never widens one.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view data);
// The same for a file that may hold secrets: always 0600, set before any data is written.
std::expected<void, std::error_code> write_private_file_atomic(const std::filesystem::path& target,
                                                               std::string_view data);

// Creates `target` with the whole of `data`, or fails with EEXIST and changes nothing when
// something stands at that name already. The content is written to a temporary sibling of
// its own ("<name>.<random>.tmp"), flushed, then linked in under the name, so a crash leaves
// the file whole or absent, never part written. Mode 0644 less the umask.
std::expected<void, std::error_code> create_file_atomic(const std::filesystem::path& target, std::string_view data);

// Opens `tmp` afresh for the replacement of `target` (a stale file left there is removed
// first, so its mode is not inherited): mode as for write_file_atomic, `new_file_mode` when
// nothing is at `target`. The caller owns the returned descriptor.
std::expected<int, std::error_code> open_replacement(const std::filesystem::path& tmp,
                                                     const std::filesystem::path& target, mode_t new_file_mode);

// Flushes a folder's entries (a creation, a rename or a removal in it) to disk.
void sync_directory(const std::filesystem::path& dir);

// Whether `file_name` is a temporary sibling that the writers here make for `target_name`:
// "<target>.tmp" or "<target>.<16 hex digits>.tmp".
bool is_temporary_sibling(std::string_view file_name, std::string_view target_name);

// Removes from `dir` the temporary siblings of `target_names` that a killed writer left
// behind (regular files only); returns how many went. A missing folder removes nothing.
std::size_t remove_temporary_siblings(const std::filesystem::path& dir, std::span<const std::string_view> target_names);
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
