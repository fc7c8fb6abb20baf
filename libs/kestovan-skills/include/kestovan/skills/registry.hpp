#pragma once
// The loaded skills by name: the user's skills folder (skill.toml, or SKILL.md converted
// after a prompt-injection scan), and folders added for one turn. A frozen registry refuses
// to load more.

#include <filesystem>
#include <map>
#include <string>

#include "kestovan/skills/manifest.hpp"

namespace kestovan::skills {

struct InstalledSkill {
  SkillManifest manifest;
  std::filesystem::path path;
  bool enabled = true;
};

class SkillRegistry {
 public:
  explicit SkillRegistry(std::filesystem::path skills_dir) : skills_dir_(std::move(skills_dir)) {}

  const std::filesystem::path& skills_dir() const { return skills_dir_; }
  bool frozen() const { return frozen_; }
  void freeze() { frozen_ = true; }
  const std::map<std::string, InstalledSkill>& skills() const { return skills_; }
  const InstalledSkill* get(std::string_view name) const;

  // The skills of the registry's folder; a missing folder loads none.
  SkillResult<std::size_t> load_all();
  // The skills of one folder of skill folders (a workspace's or a project's).
  SkillResult<std::size_t> load_workspace_skills(const std::filesystem::path& dir);
  // One skill folder; its name.
  SkillResult<std::string> load_skill(const std::filesystem::path& dir);

 private:
  std::filesystem::path skills_dir_;
  bool frozen_ = false;
  std::map<std::string, InstalledSkill> skills_;
};

}  // namespace kestovan::skills
