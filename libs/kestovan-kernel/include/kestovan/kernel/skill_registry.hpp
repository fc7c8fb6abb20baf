#pragma once
// The kernel's table of loaded skills. Skill formats and loading belong to the skills
// library, which this build does not have yet, so the table starts empty and stays so; the
// frozen flag (set at boot in stable mode) already makes reloads refuse to touch it.

#include <cstddef>
#include <filesystem>

namespace kestovan::kernel {

class SkillRegistry {
 public:
  explicit SkillRegistry(std::filesystem::path skills_dir) : skills_dir_(std::move(skills_dir)) {}

  const std::filesystem::path& skills_dir() const { return skills_dir_; }
  std::size_t size() const { return 0; }
  bool frozen() const { return frozen_; }
  void freeze() { frozen_ = true; }

 private:
  std::filesystem::path skills_dir_;
  bool frozen_ = false;
};

}  // namespace kestovan::kernel
