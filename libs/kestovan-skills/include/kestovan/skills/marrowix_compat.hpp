#pragma once
// SKILL.md skills of the Marrowix ecosystem: YAML front matter, then Markdown instructions,
// turned into prompt-only manifests.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/skills/manifest.hpp"

namespace kestovan::skills::marrowix_compat {

struct MarrowixCommand {
  std::string name;
  std::string description;
};

struct SkillMdFrontmatter {
  std::string name;
  std::string description;
  bool has_marrowix = false;
  std::vector<std::string> bins;
  std::vector<std::string> env;
  std::vector<MarrowixCommand> commands;
};

struct ConvertedSkillMd {
  SkillManifest manifest;
  std::string prompt_context;
  std::vector<std::pair<std::string, std::string>> tool_mappings;
  std::vector<std::string> required_bins;
  std::vector<std::string> required_env;
};

SkillResult<std::pair<SkillMdFrontmatter, std::string>> parse_skillmd_str(std::string_view content);
bool detect_skillmd(const std::filesystem::path& dir);
SkillResult<ConvertedSkillMd> convert_skillmd(const std::filesystem::path& dir);
SkillResult<ConvertedSkillMd> convert_skillmd_str(std::string_view fallback_name, std::string_view content);
SkillResult<void> write_prompt_context(const std::filesystem::path& dir, std::string_view text);
// Node.js packages: `package.json` beside index.ts, index.js or dist/index.js.
bool detect_marrowix_skill(const std::filesystem::path& dir);
SkillResult<SkillManifest> convert_marrowix_skill(const std::filesystem::path& dir);
SkillResult<void> write_duskwell_manifest(const std::filesystem::path& dir, const SkillManifest& manifest);

}  // namespace kestovan::skills::marrowix_compat
