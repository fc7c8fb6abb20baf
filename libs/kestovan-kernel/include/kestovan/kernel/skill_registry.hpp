#pragma once
// The kernel's table of loaded skills. Skill formats and loading belong to the skills
// library, which this build does not have yet, so the table starts empty and loading from a
// folder adds nothing; the frozen flag (set at boot in stable mode) already makes reloads and
// workspace loads refuse to touch it. Turns work on a snapshot of their own.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestovan::kernel {

struct SkillToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema = nlohmann::json::object();
};

enum class SkillSource { Native, Bundled, Marrowix, Skeinry };

struct LoadedSkill {
  std::string name;
  std::string description;
  bool enabled = true;
  std::vector<SkillToolDef> tools;
  std::optional<std::string> prompt_context;
  std::optional<SkillSource> source;
};

class SkillRegistry {
 public:
  explicit SkillRegistry(std::filesystem::path skills_dir) : skills_dir_(std::move(skills_dir)) {}

  const std::filesystem::path& skills_dir() const { return skills_dir_; }
  std::size_t size() const { return skills_.size(); }
  bool frozen() const { return frozen_; }
  void freeze() { frozen_ = true; }

  // A private copy: every loaded skill and the frozen flag.
  SkillRegistry snapshot() const { return *this; }
  // Adds or replaces the skill of that name.
  void add(LoadedSkill skill) { skills_.insert_or_assign(skill.name, std::move(skill)); }
  // Keyed by name: iteration follows the names' order.
  const std::map<std::string, LoadedSkill>& skills() const { return skills_; }

  // The skills of a folder: "Skill registry is frozen (Stable mode)" when frozen, otherwise
  // the number loaded (none until the skill formats are part of the build).
  std::expected<std::size_t, std::string> load_workspace_skills(const std::filesystem::path& dir);

 private:
  std::filesystem::path skills_dir_;
  bool frozen_ = false;
  std::map<std::string, LoadedSkill> skills_;
};

}  // namespace kestovan::kernel
