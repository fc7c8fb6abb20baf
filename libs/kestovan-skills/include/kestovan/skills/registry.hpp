#pragma once
// The loaded skills by name: the built-in texts, the user's skills folder (skill.toml, or
// SKILL.md converted after a prompt-injection scan), and folders added for one turn. Later
// loads replace earlier ones of the same name. A frozen registry refuses to load folders.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/skills/manifest.hpp"

namespace kestovan::skills {

struct InstalledSkill {
  SkillManifest manifest;
  std::filesystem::path path;  // the folder; "<bundled>" for built-in skills
  bool enabled = true;
};

inline constexpr std::string_view kFrozenRegistryText = "Skill registry is frozen (Stable mode)";

class SkillRegistry {
 public:
  explicit SkillRegistry(std::filesystem::path skills_dir) : skills_dir_(std::move(skills_dir)) {}

  const std::filesystem::path& skills_dir() const { return skills_dir_; }
  bool frozen() const { return frozen_; }
  void freeze();
  std::size_t blocked_workspace_skills() const { return blocked_workspace_skills_; }
  const std::map<std::string, InstalledSkill>& skills() const { return skills_; }
  const InstalledSkill* get(std::string_view name) const;

  // The built-in skills; never fails, the count inserted.
  std::size_t load_bundled();
  // The skills of the registry's folder; a missing folder loads none.
  SkillResult<std::size_t> load_all();
  // The skills of one folder of skill folders (a workspace's or a project's).
  SkillResult<std::size_t> load_workspace_skills(const std::filesystem::path& dir);
  // One skill folder holding skill.toml; its name.
  SkillResult<std::string> load_skill(const std::filesystem::path& dir);
  // Takes the skill out and deletes its folder, when it has one on disk.
  SkillResult<void> remove(std::string_view name);
  // The first enabled skill that declares a tool of exactly this name.
  const InstalledSkill* find_tool_provider(std::string_view tool_name) const;
  SkillRegistry snapshot() const { return *this; }

 private:
  std::filesystem::path skills_dir_;
  bool frozen_ = false;
  std::size_t blocked_workspace_skills_ = 0;
  std::map<std::string, InstalledSkill> skills_;
};

}  // namespace kestovan::skills
