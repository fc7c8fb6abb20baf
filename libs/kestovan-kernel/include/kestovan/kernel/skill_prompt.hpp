#pragma once
// The two system-prompt sections the skills give: the catalogue of the agent's skills with
// their tools, and the skills' own prompt texts (third-party ones fenced as outside text).
// An empty name list selects every enabled skill; otherwise names match exactly.

#include <cstddef>
#include <string>
#include <vector>

namespace kestovan::kernel {

class SkillRegistry;

std::string build_skill_summary_from(const SkillRegistry& skills, const std::vector<std::string>& names);
std::string collect_prompt_context_from(const SkillRegistry& skills, const std::vector<std::string>& names);
// The first `max_chars` characters of the same text: all a prompt that caps the section reads.
std::string collect_prompt_context_head_from(const SkillRegistry& skills, const std::vector<std::string>& names,
                                             std::size_t max_chars);

}  // namespace kestovan::kernel
