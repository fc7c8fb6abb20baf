#pragma once
// Ranking of workspace files as scripts to run: which walked paths lie in build, dependency or
// version-control folders, and how strongly one file looks like an entry point.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::tools {

// Whether any part of the path is exactly .git, dist, .next, build, target, output or
// node_modules (case-sensitive).
bool should_skip_walk_entry(const std::filesystem::path& path);

struct ScriptCandidateScore {
  std::uint32_t score = 0;
  std::string reason;                        // distinct reasons in byte order, joined with ", "
  std::optional<std::string> language_hint;  // the runner family of the extension
  friend bool operator==(const ScriptCandidateScore&, const ScriptCandidateScore&) = default;
};

// Nothing when the file is no script (no or an unsupported extension). `query` is trimmed and
// lower-cased by the caller; empty means none.
std::optional<ScriptCandidateScore> score_file_candidate(const std::filesystem::path& path, std::string_view query);

}  // namespace kestovan::runtime::tools
