#pragma once
// A chat message that starts with "[learn]" asks for its exchange to be kept as a skill
// draft: after the turn, the draft is staged in the data home and its path reported in
// the turn's final frame.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::api::ws {

// The path of the staged draft, or nothing when the message has no "[learn]" prefix or the
// write failed (logged as a warning; the turn goes on).
std::optional<std::string> skill_draft_path_for_learn_message(const std::filesystem::path& home,
                                                              std::string_view user_message, std::string_view reply,
                                                              std::string_view agent_id, bool silent);

}  // namespace kestovan::api::ws
