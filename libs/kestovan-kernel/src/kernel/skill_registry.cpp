#include "kestovan/kernel/skill_registry.hpp"

namespace kestovan::kernel {

std::expected<std::size_t, std::string> SkillRegistry::load_workspace_skills(const std::filesystem::path&) {
  if (frozen_) return std::unexpected(std::string("Skill registry is frozen (Stable mode)"));
  return 0;
}

}  // namespace kestovan::kernel
