#pragma once
// Skill drafts staged from chat turns: a message starting with "[learn]" turns its exchange
// into a learning frame, and frames (from a turn or from a client) are written as Markdown
// drafts into the data home's skills/staging folder for later review.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/types/learning_frame.hpp"

namespace kestovan::kernel::skills_staging {

// home/"skills"/"staging"
std::filesystem::path skills_staging_dir(const std::filesystem::path& home);

// The intent of a message that starts (after white space) with "[learn]" in any ASCII case:
// the trimmed rest cut to 512 bytes, or "User-requested skill capture" when nothing follows.
std::optional<std::string> learn_prefixed_intent(std::string_view message);

// A skill_mint frame of the exchange (outcome partial when the agent stayed silent).
types::LearningFrameV1 frame_from_agent_learn_turn(std::string intent, std::string_view user_message,
                                                   std::string_view assistant_reply, std::string_view agent_id,
                                                   bool silent);

// Validates the frame and writes "draft-{run_id}-{unix secs}.md"; returns its path. Errors:
// the validation text, "create skills staging: {}", "write skill draft: {}".
std::expected<std::filesystem::path, std::string> write_skill_draft_markdown(const std::filesystem::path& home,
                                                                             const types::LearningFrameV1& frame);

std::string render_skill_draft_markdown(const types::LearningFrameV1& frame);

}  // namespace kestovan::kernel::skills_staging
