#pragma once
// The PLIX library folder ("plix-library" in the data home) as scheduled PLIX runs see it: a
// job's program and working directory confined to it (canonical paths, links resolved), and
// the `plix` tool to start.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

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

inline constexpr std::string_view kSkipMarker = ".plix-library-skip";
inline constexpr std::string_view kSyncMetadataFile = ".kestovan-plix-library.json";

// Every ".plix" and ".lang" file below `root`, sorted; directories holding the skip marker are
// left out with all below them, and a directory reached twice (a link back up) is read once.
// Empty when `root` is no directory; "read_dir {}: {}" or "read_dir entry: {}" when one cannot
// be read.
std::expected<std::vector<std::filesystem::path>, std::string> walk_plix_files(const std::filesystem::path& root);

// The first non-empty "#" comment among the file's first 2,048 bytes, cut to 200 characters.
std::optional<std::string> plix_source_first_hint(const std::filesystem::path& file);

// The library mirror's ".kestovan-plix-library.json" as it stands; none when missing or not JSON.
std::optional<nlohmann::json> read_plix_library_sync_metadata(const std::filesystem::path& home);

// A path as handed to a child process.
inline std::string path_for_subprocess(const std::filesystem::path& p) { return p.string(); }

}  // namespace kestovan::kernel::plix_library
