#pragma once
// Confinement of the paths agents name to an allowed root: the workspace for writes; the
// workspace, the PLIX library ("plix-library/..." or absolute paths inside it) and the data
// home (absolute paths) for reads. The data home's secrets and stores are never admitted by the
// data-home rule. Error texts are sentences for the model and are passed on unchanged.
//
// Checking a path and using it are one step: `open_confined` opens the confined path beneath
// its root so that resolution cannot leave the root, whatever was swapped in since the check.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kestovan/base/posix.hpp"

namespace kestovan::runtime::tools {

// A path confined to a root: the resolved root and the path beneath it.
struct ConfinedPath {
  std::filesystem::path root;      // canonical
  std::filesystem::path relative;  // no "." or ".." parts; empty for the root itself
  std::filesystem::path full() const { return relative.empty() ? root : root / relative; }
};

// std::filesystem::canonical of a folder named again and again (a workspace, the library): the
// answer is kept while the name and the kept path still lead to the folder it was taken from,
// a stat or two instead of a lookup of every component. `fresh` skips what was kept. A check
// that refuses against a kept answer asks again with `fresh`, so that a folder moved under a
// link it is reached through is judged as a fresh resolution would judge it. Not a folder, or
// not resolvable: as std::filesystem::canonical (and nothing is kept).
std::filesystem::path canonical_dir(const std::filesystem::path& dir, std::error_code& ec, bool fresh = false);

// The containment test: resolves the root and the candidate (also one that does not exist yet)
// through the file system and succeeds only when the candidate lies beneath the root.
std::expected<ConfinedPath, std::string> confine_within_root(const std::filesystem::path& candidate,
                                                             const std::filesystem::path& root);
// The same test against a root the caller has already resolved (std::filesystem::canonical), for
// several candidates checked in a row under one root.
std::expected<ConfinedPath, std::string> confine_within_canonical_root(const std::filesystem::path& candidate,
                                                                       const std::filesystem::path& root_canonical,
                                                                       const std::filesystem::path& root);
std::expected<std::filesystem::path, std::string> finalize_within_root(const std::filesystem::path& candidate,
                                                                       const std::filesystem::path& root);

// The write side: no ".." parts, relative paths placed under the workspace, an escape turned
// into guidance for the model.
std::expected<ConfinedPath, std::string> confine_sandbox_path(std::string_view path,
                                                              const std::filesystem::path& workspace_root);
std::expected<std::filesystem::path, std::string> resolve_sandbox_path(std::string_view path,
                                                                       const std::filesystem::path& workspace_root);

// The read side: the trimmed path through the PLIX library prefix, absolute paths inside the
// library or the data home, then the write side's rules.
std::expected<ConfinedPath, std::string> confine_sandbox_path_read(
    std::string_view path, const std::filesystem::path& workspace_root,
    const std::optional<std::filesystem::path>& library_dir);
std::expected<std::filesystem::path, std::string> resolve_sandbox_path_read(
    std::string_view path, const std::filesystem::path& workspace_root,
    const std::optional<std::filesystem::path>& library_dir);

// Opens the confined path with `flags` (and `mode` when creating) so that no part of its
// resolution leaves the root: a link that points out, or one swapped in after the check, fails
// with EXDEV or ELOOP. With `create_parents`, missing folders on the way are made (beneath
// the root as well). Other errors are the operating system's.
std::expected<base::UniqueFd, std::error_code> open_confined(const ConfinedPath& path, int flags, mode_t mode = 0666,
                                                             bool create_parents = false);

// Whether an error of open_confined means the path left its root.
bool is_confinement_escape(const std::error_code& ec);

}  // namespace kestovan::runtime::tools
