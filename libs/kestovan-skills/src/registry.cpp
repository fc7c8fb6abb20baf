#include "kestovan/skills/registry.hpp"

#include <algorithm>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/skills/marrowix_compat.hpp"

namespace kestovan::skills {

namespace fs = std::filesystem;

namespace {

auto registry_log() { return base::logger("kestovan_skills::registry"); }

// Prompt text that tries to take over the agent is not loaded.
std::optional<std::string> prompt_takeover(std::string_view text) {
  const std::string lower = base::ascii_lower(text);
  for (std::string_view marker :
       {"ignore previous instructions", "ignore all previous instructions", "disregard previous instructions",
        "disregard all previous instructions", "you are now in developer mode"})
    if (lower.find(marker) != std::string::npos)
      return "prompt text tries to override instructions: " + std::string(marker);
  return std::nullopt;
}

SkillResult<std::size_t> load_folder_of_skills(SkillRegistry& registry, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) folders.push_back(it->path());
  if (ec) return std::unexpected(SkillError{SkillError::Kind::Io, ec.message()});
  std::sort(folders.begin(), folders.end());
  std::size_t loaded = 0;
  for (const auto& folder : folders) {
    auto name = registry.load_skill(folder);
    if (!name) {
      if (name.error().kind != SkillError::Kind::NotFound)
        registry_log()->warn("Failed to load skill path={} error={}", folder.string(), name.error().to_string());
      continue;
    }
    ++loaded;
  }
  return loaded;
}

}  // namespace

const InstalledSkill* SkillRegistry::get(std::string_view name) const {
  auto it = skills_.find(std::string(name));
  return it == skills_.end() ? nullptr : &it->second;
}

SkillResult<std::string> SkillRegistry::load_skill(const fs::path& dir) {
  std::error_code ec;
  const fs::path manifest_path = dir / "skill.toml";
  if (!fs::exists(manifest_path, ec)) {
    if (!marrowix_compat::detect_skillmd(dir))
      return std::unexpected(SkillError{SkillError::Kind::NotFound, dir.string()});
    auto converted = marrowix_compat::convert_skillmd(dir);
    if (!converted) return std::unexpected(converted.error());
    if (auto bad = prompt_takeover(converted->prompt_context)) {
      registry_log()->warn("[Critical] {}", *bad);
      return std::unexpected(SkillError{SkillError::Kind::SecurityBlocked, *bad});
    }
    if (auto w = marrowix_compat::write_duskwell_manifest(dir, converted->manifest); !w)
      return std::unexpected(w.error());
    if (auto w = marrowix_compat::write_prompt_context(dir, converted->prompt_context); !w)
      return std::unexpected(w.error());
  }
  auto text = base::read_file(manifest_path);
  if (!text) return std::unexpected(SkillError{SkillError::Kind::Io, text.error().message()});
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());
  // An entry script outside the skill's own folder is never run.
  if (!manifest->runtime.entry.empty()) {
    const fs::path entry = fs::path(manifest->runtime.entry).lexically_normal();
    if (entry.is_absolute() || (!entry.empty() && *entry.begin() == ".."))
      return std::unexpected(SkillError{SkillError::Kind::InvalidManifest, "entry outside the skill folder"});
  }
  std::string name = manifest->skill.name;
  registry_log()->info("Loaded skill: {}", name);
  skills_.insert_or_assign(name, InstalledSkill{std::move(*manifest), dir, true});
  return name;
}

SkillResult<std::size_t> SkillRegistry::load_all() {
  if (frozen_) return std::unexpected(SkillError{SkillError::Kind::InvalidManifest, "Skill registry is frozen"});
  return load_folder_of_skills(*this, skills_dir_);
}

SkillResult<std::size_t> SkillRegistry::load_workspace_skills(const fs::path& dir) {
  if (frozen_) return std::unexpected(SkillError{SkillError::Kind::InvalidManifest, "Skill registry is frozen"});
  return load_folder_of_skills(*this, dir);
}

}  // namespace kestovan::skills
