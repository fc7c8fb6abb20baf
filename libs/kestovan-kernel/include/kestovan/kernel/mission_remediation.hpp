#pragma once
// What the mission side keeps of a turn's surroundings: a project-local skill that a turn loaded
// is remembered as a fact in the agent's graph memory, so later missions can see which project
// tools were in reach.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestovan::kernel::mission_remediation {

// One fact node per call ("Project-local skill loaded: {name}", confidence 0.55, tagged with the
// skill and the first 12 hex digits of the folder's SHA-256) in the agent's graph-memory file
// under `home`. Nothing is deduplicated.
std::expected<void, std::string> record_project_local_skill_load(std::string_view agent_id, std::string_view skill,
                                                                 const std::filesystem::path& folder,
                                                                 const std::filesystem::path& home);

}  // namespace kestovan::kernel::mission_remediation
