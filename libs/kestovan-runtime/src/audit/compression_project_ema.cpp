#include "kestovan/runtime/audit/compression_project_ema.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/context/eco_mode.hpp"
#include "kestovan/types/config/data_home.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::audit::compression_project_ema {

namespace {

namespace fs = std::filesystem;
constexpr double kAlpha = 0.2;

std::int64_t now_unix() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::optional<std::string> project_id_of(const types::AgentManifest& manifest) {
  if (manifest.metadata.empty()) return std::nullopt;
  auto it = manifest.metadata.find("project_id");
  if (it == manifest.metadata.end() || !it->second.is_string()) return std::nullopt;
  std::string id(base::utf8::trim(it->second.get_ref<const std::string&>()));
  if (id.empty()) return std::nullopt;
  return id;
}

std::string describe(const FileError& e) { return e.message; }

// Keeps an unparsable file for its owner to look at instead of writing over it.
void move_aside(const fs::path& path) {
  std::error_code ec;
  fs::path aside = path;
  aside += ".malformed";
  for (int i = 1; fs::exists(aside, ec); ++i) {
    aside = path;
    aside += ".malformed." + std::to_string(i);
  }
  fs::rename(path, aside, ec);
  if (ec)
    log()->warn("compression_project_ema: malformed profiles file could not be moved aside path={} error={}",
                path.string(), ec.message());
  else
    log()->warn("compression_project_ema: malformed profiles file moved aside path={} kept_as={}", path.string(),
                aside.string());
}

}  // namespace

bool env_enabled() {
  const char* raw = std::getenv("PLIX_COMPRESSION_PROJECT_EMA");
  if (!raw || !base::utf8::is_valid(raw)) return false;
  const std::string v = base::ascii_lower(base::utf8::trim(raw));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

fs::path profiles_path_for_agent(std::string_view agent_id) {
  return types::duskwell_home_dir() / "agents" / std::string(base::utf8::trim(agent_id)) /
         "compression_project_profiles.json";
}

std::expected<CompressionProjectProfilesFile, FileError> load_file(std::string_view agent_id) {
  const fs::path path = profiles_path_for_agent(agent_id);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return CompressionProjectProfilesFile{};
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::unexpected(FileError{FileError::Kind::Io, "cannot read " + path.string()});
  auto parsed = base::from_json<CompressionProjectProfilesFile>(text.str());
  if (!parsed) return std::unexpected(FileError{FileError::Kind::InvalidData, parsed.error().to_string()});
  return std::move(*parsed);
}

std::expected<void, FileError> write_file_atomic(const fs::path& path, const CompressionProjectProfilesFile& file) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(FileError{FileError::Kind::Io, ec.message()});
  }
  const std::string text = base::to_json(file, 2);
  if (text.empty()) return std::unexpected(FileError{FileError::Kind::InvalidData, "profiles did not serialise"});
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return std::unexpected(FileError{FileError::Kind::Io, "cannot write " + tmp.string()});
  }
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(FileError{FileError::Kind::Io, ec.message()});
  return {};
}

std::expected<void, FileError> record_turn(std::string_view agent_id, std::string_view project_id,
                                           const plix::compression::Compressed& compressed, std::string_view mode,
                                           float semantic_score) {
  const std::string project(base::utf8::trim(project_id));
  if (!env_enabled() || project.empty() || compressed.original_tokens == 0) return {};
  auto loaded = load_file(agent_id);
  CompressionProjectProfilesFile file;
  if (loaded) {
    file = std::move(*loaded);
  } else if (loaded.error().kind == FileError::Kind::InvalidData) {
    log()->warn("compression_project_ema: profiles file does not parse agent_id={} error={}", agent_id,
                loaded.error().message);
    move_aside(profiles_path_for_agent(agent_id));
  }
  if (file.version == 0) file.version = 1;
  const double score = static_cast<double>(std::clamp(semantic_score, 0.0f, 1.0f));
  const std::uint64_t saved = compressed.original_tokens > compressed.compressed_tokens
                                  ? compressed.original_tokens - compressed.compressed_tokens
                                  : 0;
  const double ratio =
      static_cast<double>(saved) / static_cast<double>(std::max<std::uint64_t>(compressed.original_tokens, 1));
  const std::int64_t now = now_unix();
  auto it = file.projects.find(project);
  if (it == file.projects.end()) {
    file.projects.emplace(project, ProjectEmaEntry{ratio, score, 1, std::string(mode), now, std::nullopt});
  } else {
    ProjectEmaEntry& e = it->second;
    e.savings_ema = kAlpha * ratio + (1 - kAlpha) * e.savings_ema;
    e.semantic_ema = kAlpha * score + (1 - kAlpha) * e.semantic_ema;
    if (e.observations < std::numeric_limits<std::uint64_t>::max()) ++e.observations;
    e.last_applied_mode = std::string(mode);
    e.updated_at_unix = now;
  }
  return write_file_atomic(profiles_path_for_agent(agent_id), file);
}

void maybe_record_from_turn(std::string_view agent_id, const types::AgentManifest& manifest,
                            plix::compression::EfficientMode mode, const plix::compression::Compressed& compressed,
                            std::optional<float> semantic_score) {
  using plix::compression::EfficientMode;
  if (mode != EfficientMode::Balanced && mode != EfficientMode::Aggressive) return;
  if (!semantic_score) return;
  auto project = project_id_of(manifest);
  if (!project) return;
  auto r = record_turn(agent_id, *project, compressed, mode == EfficientMode::Aggressive ? "aggressive" : "balanced",
                       *semantic_score);
  if (!r)
    log()->debug("compression_project_ema: persist failed (non-fatal) agent_id={} e={}", agent_id, describe(r.error()));
}

void maybe_record_cache_from_adaptive_snapshot(std::string_view agent_id, const types::AgentManifest& manifest,
                                               const types::AdaptiveEcoTurnSnapshot& snapshot) {
  if (!env_enabled() || !context::eco_mode_resolver::env_plix_adaptive_compression()) return;
  auto project = project_id_of(manifest);
  if (!project) return;
  const std::int64_t now = now_unix();
  CachePolicySnapshot observation{snapshot.cache_effective_ttl_secs.value_or(0),
                                  snapshot.cache_prompt_streak.value_or(0),
                                  snapshot.content_recommendation.value_or(""), now};
  auto loaded = load_file(agent_id);
  if (!loaded) {
    log()->debug("compression_project_ema: load for cache merge failed agent_id={} e={}", agent_id,
                 describe(loaded.error()));
    return;
  }
  CompressionProjectProfilesFile file = std::move(*loaded);
  if (file.version == 0) file.version = 1;
  auto it = file.projects.find(*project);
  if (it != file.projects.end()) {
    it->second.cache = observation;
    it->second.updated_at_unix = now;
  } else {
    file.projects.emplace(*project, ProjectEmaEntry{0, 0, 0, {}, now, observation});
  }
  if (auto w = write_file_atomic(profiles_path_for_agent(agent_id), file); !w)
    log()->debug("compression_project_ema: cache merge write failed (non-fatal) agent_id={} e={}", agent_id,
                 describe(w.error()));
}

}  // namespace kestovan::runtime::audit::compression_project_ema
