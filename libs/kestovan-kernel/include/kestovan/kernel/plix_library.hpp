#pragma once
// The PLIX library folder ("plix-library" in the data home) as scheduled PLIX runs see it: a
// job's program and working directory confined to it (canonical paths, links resolved), and
// the `plix` tool to start.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::kernel::plix_library {

inline constexpr std::string_view kLibraryDir = "plix-library";
inline constexpr std::string_view kPlixBinCacheFile = ".kestovan-plix-bin";

// The canonical program file, or "plix-library directory missing or inaccessible: {}",
// "PLIX program not found ({}): {}", "PLIX program path escapes plix-library", "not a file: {}".
std::expected<std::filesystem::path, std::string> resolve_program_under_plix_library(const std::filesystem::path& home,
                                                                                     std::string_view program);
// The canonical working directory (the library itself when none is given), or the library
// text above, "cwd invalid ({}): {}", "cwd escapes plix-library", "cwd is not a directory: {}".
std::expected<std::filesystem::path, std::string> resolve_cwd_under_plix_library(const std::filesystem::path& home,
                                                                                 const std::optional<std::string>& cwd);

struct PlixBinary {
  std::string command;             // a path, or the bare name "plix" looked up on the child's PATH
  bool preferred_ignored = false;  // the job named another executable than the one found
};
// KESTOVAN_PLIX_BIN when set; else the cache file's first line when it names a file; else
// home/bin/plix; else "plix". A job's own `plix_binary` is used only when it is that same
// file: a job description must not pick which program the kernel starts.
PlixBinary resolve_plix_binary(const std::filesystem::path& home, const std::optional<std::string>& preferred);

// A path as handed to a child process.
inline std::string path_for_subprocess(const std::filesystem::path& p) { return p.string(); }

}  // namespace kestovan::kernel::plix_library
