#pragma once
// Per-project moving averages of what prompt compression saved and how well it kept the
// meaning, with the latest prompt-cache observation of adaptive eco mode, in one JSON file per
// agent ("compression_project_profiles.json" in its folder). Off unless
// PLIX_COMPRESSION_PROJECT_EMA is on; nothing here ever fails a turn.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kestovan/base/record.hpp"
#include "kestovan/types/adaptive_eco.hpp"
#include "kestovan/types/agent.hpp"
#include "plix/compression/compression.hpp"

namespace kestovan::runtime::audit::compression_project_ema {

struct CachePolicySnapshot {
  std::uint64_t last_effective_ttl_secs = 0;
  std::uint32_t last_streak = 0;
  std::string last_content_recommendation;
  std::int64_t updated_at_unix = 0;
  friend bool operator==(const CachePolicySnapshot&, const CachePolicySnapshot&) = default;
  static constexpr std::string_view record_name = "CachePolicySnapshot";
  static constexpr auto fields = base::record_fields(
      base::field("last_effective_ttl_secs", &CachePolicySnapshot::last_effective_ttl_secs).required(),
      base::field("last_streak", &CachePolicySnapshot::last_streak).required(),
      base::field("last_content_recommendation", &CachePolicySnapshot::last_content_recommendation),
      base::field("updated_at_unix", &CachePolicySnapshot::updated_at_unix).required());
};

struct ProjectEmaEntry {
  double savings_ema = 0;
  double semantic_ema = 0;
  std::uint64_t observations = 0;
  std::string last_applied_mode;
  std::int64_t updated_at_unix = 0;
  std::optional<CachePolicySnapshot> cache;
  friend bool operator==(const ProjectEmaEntry&, const ProjectEmaEntry&) = default;
  static constexpr std::string_view record_name = "ProjectEmaEntry";
  static constexpr auto fields =
      base::record_fields(base::field("savings_ema", &ProjectEmaEntry::savings_ema).required(),
                          base::field("semantic_ema", &ProjectEmaEntry::semantic_ema).required(),
                          base::field("observations", &ProjectEmaEntry::observations).required(),
                          base::field("last_applied_mode", &ProjectEmaEntry::last_applied_mode),
                          base::field("updated_at_unix", &ProjectEmaEntry::updated_at_unix),
                          base::field("cache", &ProjectEmaEntry::cache).omit_if_absent());
};

struct CompressionProjectProfilesFile {
  std::uint32_t version = 1;
  std::map<std::string, ProjectEmaEntry> projects;
  friend bool operator==(const CompressionProjectProfilesFile&, const CompressionProjectProfilesFile&) = default;
  static constexpr std::string_view record_name = "CompressionProjectProfilesFile";
  static constexpr auto fields =
      base::record_fields(base::field("version", &CompressionProjectProfilesFile::version).required(),
                          base::field("projects", &CompressionProjectProfilesFile::projects).required());
};

// Why a file could not be loaded or written.
struct FileError {
  enum class Kind { Io, InvalidData };
  Kind kind = Kind::Io;
  std::string message;
};

bool env_enabled();
std::filesystem::path profiles_path_for_agent(std::string_view agent_id);
// An empty file when none exists.
std::expected<CompressionProjectProfilesFile, FileError> load_file(std::string_view agent_id);
std::expected<void, FileError> write_file_atomic(const std::filesystem::path& path,
                                                 const CompressionProjectProfilesFile& file);

// Folds one turn into the project's averages; an error only when the file cannot be written.
// A file that does not parse is moved aside (".malformed", then ".malformed.1", ...) first.
std::expected<void, FileError> record_turn(std::string_view agent_id, std::string_view project_id,
                                           const plix::compression::Compressed& compressed, std::string_view mode,
                                           float semantic_score);

// The agent loops' entry for the averages.
void maybe_record_from_turn(std::string_view agent_id, const types::AgentManifest& manifest,
                            plix::compression::EfficientMode mode, const plix::compression::Compressed& compressed,
                            std::optional<float> semantic_score);
// The agent loop's entry for the prompt-cache observation.
void maybe_record_cache_from_adaptive_snapshot(std::string_view agent_id, const types::AgentManifest& manifest,
                                               const types::AdaptiveEcoTurnSnapshot& snapshot);

}  // namespace kestovan::runtime::audit::compression_project_ema
