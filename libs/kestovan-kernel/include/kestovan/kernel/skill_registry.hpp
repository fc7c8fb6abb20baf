#pragma once
// The kernel's table of loaded skills, filled from skill folders by the skills library; the
// frozen flag (set at boot in stable mode) makes reloads and workspace loads refuse to touch
// it. Turns work on a snapshot of their own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/skills/manifest.hpp"
#include "kestovan/skills/registry.hpp"

struct stat;

namespace kestovan::kernel {

struct SkillToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema = nlohmann::json::object();
};

enum class SkillSource { Native, Bundled, Marrowix, Skeinry };

// Where a loaded skill came from: the program, the user's skills folder, the agent's workspace
// or a project folder around it. Workspace and project skills are outside input whose tools
// run only where the agent's exec policy lets shell_exec run their interpreter.
enum class SkillOrigin { Bundled, User, Workspace, ProjectLocal };

struct LoadedSkill {
  std::string name;
  std::string description;
  bool enabled = true;
  std::vector<SkillToolDef> tools;
  std::optional<std::string> prompt_context;
  std::optional<SkillSource> source;
  std::filesystem::path path;  // the folder it was loaded from
  SkillOrigin origin = SkillOrigin::User;
  skills::SkillManifest manifest;  // what the executor runs
};

class SkillRegistry {
 public:
  explicit SkillRegistry(std::filesystem::path skills_dir)
      : skills_dir_(std::move(skills_dir)), skills_(std::make_shared<SkillMap>()), revision_(next_revision()) {}
  // Copies only: a moved-from registry would be left without a table.
  SkillRegistry(const SkillRegistry&) = default;
  SkillRegistry& operator=(const SkillRegistry&) = default;

  const std::filesystem::path& skills_dir() const { return skills_dir_; }
  std::size_t size() const { return skills_->size(); }
  bool frozen() const { return frozen_; }
  void freeze() { frozen_ = true; }

  // A private copy: every loaded skill and the frozen flag. The table itself is shared until
  // either side changes it, so a turn's snapshot copies no skill it does not replace.
  SkillRegistry snapshot() const { return *this; }
  // Adds or replaces the skill of that name.
  void add(LoadedSkill skill);
  // Keyed by name: iteration follows the names' order.
  const std::map<std::string, LoadedSkill>& skills() const { return *skills_; }
  // Names this table's contents: equal for a registry and its unchanged snapshots, new after
  // every change, never reused within the process.
  std::uint64_t revision() const { return revision_; }

  // The skills of a folder of skill folders: "Skill registry is frozen (Stable mode)" when
  // frozen, otherwise the number loaded (a folder that fails to load is logged and skipped).
  // `seen` is the folder's stat when the caller has just taken it.
  std::expected<std::size_t, std::string> load_workspace_skills(const std::filesystem::path& dir,
                                                                SkillOrigin origin = SkillOrigin::Workspace,
                                                                const struct ::stat* seen = nullptr);
  // The built-in skills (boot and reload load them first, so user skills replace them).
  std::size_t load_bundled();
  // The first enabled skill that declares a tool of exactly this name.
  const LoadedSkill* find_tool_provider(std::string_view tool_name) const;

  // The project-local skill folders around `root`: ".kestovan/skills", then ".kestovan/droids",
  // in `root` and in each of its ancestors up to the file-system root, nearest first. Skills
  // there run with the daemon's rights, so a ".kestovan" (or a folder in it) that is not a
  // real directory of the daemon's user closed to group and others is passed over, and so is
  // the data home itself or the ".kestovan" directly inside it (the user's own skills, not a
  // project's). Links are never followed at those names.
  static std::vector<std::filesystem::path> discover_project_local_dirs(const std::filesystem::path& root,
                                                                        const std::filesystem::path& data_home);
  // Loads each project-local folder of `root` in that order and names the skills that live in
  // them, each once; a folder's error ends it (skills loaded before it stay).
  std::expected<std::pair<std::size_t, std::vector<std::string>>, std::string> load_project_local_skills(
      const std::filesystem::path& root, const std::filesystem::path& data_home);

 private:
  using SkillMap = std::map<std::string, LoadedSkill>;
  static std::uint64_t next_revision();
  void take_from(const skills::SkillRegistry& loaded, SkillOrigin origin);

  std::filesystem::path skills_dir_;
  bool frozen_ = false;
  // Never changed while another registry shares it.
  std::shared_ptr<SkillMap> skills_;
  std::uint64_t revision_ = 0;
};

}  // namespace kestovan::kernel
