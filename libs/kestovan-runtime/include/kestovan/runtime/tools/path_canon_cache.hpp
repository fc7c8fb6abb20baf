#pragma once
// A process-wide cache of the canonical forms of the shell guard's roots (workspace, library,
// data home, extra prefixes), which every shell_exec call resolves. Only roots that resolved
// are kept, and only roots: a path a command names is always resolved afresh, so a link
// re-pointed or a file created since cannot be judged by a stale entry.

#include <filesystem>
#include <optional>

namespace kestovan::runtime::tools {

inline constexpr std::size_t kPathCanonCacheCapacity = 512;

// The canonical form of `root`, or none when it does not resolve (that is not remembered).
std::optional<std::filesystem::path> cached_canonicalize(const std::filesystem::path& root);

}  // namespace kestovan::runtime::tools
