#include "kestovan/skills/registry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestovan/base/file.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/skills/bundled.hpp"
#include "kestovan/skills/marrowix_compat.hpp"
#include "kestovan/skills/verify.hpp"

namespace kestovan::skills {

namespace fs = std::filesystem;

namespace {

auto registry_log() { return base::logger("kestovan_skills::registry"); }

SkillError frozen_error() { return SkillError{SkillError::Kind::NotFound, std::string(kFrozenRegistryText)}; }

// The two walks of a folder of skill folders differ only in their texts and what they log.
enum class FolderKind { User, Workspace };

// Converts a SKILL.md-only folder in place after the prompt scan; false when it is skipped.
bool convert_skillmd_folder(const fs::path& folder, FolderKind kind, std::size_t& blocked) {
  auto converted = marrowix_compat::convert_skillmd(folder);
  if (!converted) {
    registry_log()->warn(fmt::runtime(kind == FolderKind::User ? "Failed to convert SKILL.md at {}: {}"
                                                               : "Failed to convert workspace SKILL.md at {}: {}"),
                         folder.string(), converted.error().to_string());
    return false;
  }
  const std::string& name = converted->manifest.skill.name;
  const auto findings = SkillVerifier::scan_prompt_content(converted->prompt_context);
  if (has_critical(findings)) {
    if (kind == FolderKind::User) {
      registry_log()->warn("BLOCKED: SKILL.md contains critical prompt injection patterns skill={}", name);
      for (const auto& f : findings) registry_log()->warn("  {}", finding_text(f));
    } else {
      registry_log()->warn("BLOCKED workspace skill: critical prompt injection patterns skill={}", name);
      ++blocked;
    }
    return false;
  }
  if (kind == FolderKind::User) {
    for (const auto& f : findings) registry_log()->warn("{} skill={}", finding_text(f), name);
    registry_log()->info("Auto-converting SKILL.md to Duskwell format skill={}", name);
  }
  if (auto w = marrowix_compat::write_duskwell_manifest(folder, converted->manifest); !w) {
    registry_log()->warn("Failed to write skill.toml for {}: {}", folder.string(), w.error().to_string());
    return false;
  }
  if (auto w = marrowix_compat::write_prompt_context(folder, converted->prompt_context); !w)
    registry_log()->warn("Failed to write prompt_context.md for {}: {}", folder.string(), w.error().to_string());
  return true;
}

SkillResult<std::size_t> load_folder_of_skills(SkillRegistry& registry, const fs::path& dir, FolderKind kind,
                                               std::size_t& blocked) {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec)) folders.push_back(it->path());
  }
  if (ec) return std::unexpected(SkillError{SkillError::Kind::Io, ec.message()});
  std::sort(folders.begin(), folders.end());
  std::size_t loaded = 0;
  for (const auto& folder : folders) {
    if (!fs::exists(folder / "skill.toml", ec)) {
      if (!marrowix_compat::detect_skillmd(folder)) continue;
      if (!convert_skillmd_folder(folder, kind, blocked)) continue;
    }
    auto name = registry.load_skill(folder);
    if (!name) {
      registry_log()->warn(fmt::runtime(kind == FolderKind::User ? "Failed to load skill at {}: {}"
                                                                 : "Failed to load workspace skill at {}: {}"),
                           folder.string(), name.error().to_string());
      continue;
    }
    if (kind == FolderKind::Workspace) registry_log()->info("Loaded workspace skill: {}", *name);
    ++loaded;
  }
  return loaded;
}

bool path_missing(const fs::path& dir) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  return static_cast<bool>(ec);
}

}  // namespace

const InstalledSkill* SkillRegistry::get(std::string_view name) const {
  auto it = skills_.find(std::string(name));
  return it == skills_.end() ? nullptr : &it->second;
}

void SkillRegistry::freeze() {
  frozen_ = true;
  registry_log()->info("Skill registry frozen — no new skills will be loaded");
}

std::size_t SkillRegistry::load_bundled() {
  std::size_t count = 0;
  for (const auto& [table_name, text] : bundled::bundled_skills()) {
    auto manifest = bundled::parse_bundled(table_name, text);
    if (!manifest) {
      registry_log()->warn("Failed to parse bundled skill '{}': {}", table_name, manifest.error().to_string());
      continue;
    }
    if (manifest->prompt_context && has_critical(SkillVerifier::scan_prompt_content(*manifest->prompt_context))) {
      registry_log()->warn("BLOCKED bundled skill: critical prompt injection patterns skill={}", manifest->skill.name);
      continue;
    }
    std::string name = manifest->skill.name;
    skills_.insert_or_assign(std::move(name), InstalledSkill{std::move(*manifest), fs::path("<bundled>"), true});
    ++count;
  }
  if (count > 0) registry_log()->info("Loaded {} bundled skill(s)", count);
  return count;
}

SkillResult<std::string> SkillRegistry::load_skill(const fs::path& dir) {
  if (frozen_) return std::unexpected(frozen_error());
  auto text = base::read_file(dir / "skill.toml");
  if (!text) return std::unexpected(SkillError{SkillError::Kind::Io, text.error().message()});
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());
  // An entry script outside the skill's own folder is never run; such a skill is not loaded.
  if (!manifest->runtime.entry.empty()) {
    const fs::path entry = fs::path(manifest->runtime.entry).lexically_normal();
    if (entry.is_absolute() || (!entry.empty() && *entry.begin() == ".."))
      return std::unexpected(SkillError{SkillError::Kind::InvalidManifest, "entry outside the skill folder"});
  }
  std::string name = manifest->skill.name;
  skills_.insert_or_assign(name, InstalledSkill{std::move(*manifest), dir, true});
  registry_log()->info("Loaded skill: {}", name);
  return name;
}

SkillResult<std::size_t> SkillRegistry::load_all() {
  if (path_missing(skills_dir_)) return 0;
  auto loaded = load_folder_of_skills(*this, skills_dir_, FolderKind::User, blocked_workspace_skills_);
  if (loaded) registry_log()->info("Loaded {} skills from {}", *loaded, skills_dir_.string());
  return loaded;
}

SkillResult<std::size_t> SkillRegistry::load_workspace_skills(const fs::path& dir) {
  if (path_missing(dir)) return 0;
  if (frozen_) return std::unexpected(frozen_error());
  auto loaded = load_folder_of_skills(*this, dir, FolderKind::Workspace, blocked_workspace_skills_);
  if (loaded && *loaded > 0) registry_log()->info("Loaded {} workspace skill(s) from {}", *loaded, dir.string());
  return loaded;
}

SkillResult<void> SkillRegistry::remove(std::string_view name) {
  auto it = skills_.find(std::string(name));
  if (it == skills_.end()) return std::unexpected(SkillError{SkillError::Kind::NotFound, std::string(name)});
  const fs::path path = it->second.path;
  skills_.erase(it);
  std::error_code ec;
  if (path != fs::path("<bundled>") && fs::exists(path, ec)) {
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(SkillError{SkillError::Kind::Io, ec.message()});
  }
  registry_log()->info("Removed skill: {}", name);
  return {};
}

const InstalledSkill* SkillRegistry::find_tool_provider(std::string_view tool_name) const {
  for (const auto& [name, skill] : skills_) {
    if (!skill.enabled) continue;
    for (const auto& tool : skill.manifest.tools)
      if (tool.name == tool_name) return &skill;
  }
  return nullptr;
}

}  // namespace kestovan::skills
