#pragma once
// The built-in prompt-only skills, held in the program as SKILL.md texts.

#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/skills/manifest.hpp"

namespace kestovan::skills::bundled {

// (name, SKILL.md text) in their fixed order.
const std::vector<std::pair<std::string_view, std::string_view>>& bundled_skills();
// The manifest of one built-in text; the table name stands in for a missing front-matter name.
SkillResult<SkillManifest> parse_bundled(std::string_view name, std::string_view text);

}  // namespace kestovan::skills::bundled
