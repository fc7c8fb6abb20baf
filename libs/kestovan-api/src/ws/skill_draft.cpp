#include "ws/skill_draft.hpp"

#include "api_log.hpp"
#include "kestovan/kernel/skills_staging.hpp"

namespace kestovan::api::ws {

std::optional<std::string> skill_draft_path_for_learn_message(const std::filesystem::path& home,
                                                              std::string_view user_message, std::string_view reply,
                                                              std::string_view agent_id, bool silent) {
  namespace staging = kernel::skills_staging;
  auto intent = staging::learn_prefixed_intent(user_message);
  if (!intent) return std::nullopt;
  auto frame = staging::frame_from_agent_learn_turn(std::move(*intent), user_message, reply, agent_id, silent);
  auto written = staging::write_skill_draft_markdown(home, frame);
  if (!written) {
    api_log()->warn("skill draft write failed (ws) error={} agent={}", written.error(), agent_id);
    return std::nullopt;
  }
  std::string path = written->string();
  api_log()->info("skill draft from [learn] message (ws) path={} agent={}", path, agent_id);
  return path;
}

}  // namespace kestovan::api::ws
