#include "kestovan/kernel/skills_staging.hpp"

#include <fmt/core.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"

namespace kestovan::kernel::skills_staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "[learn]";
constexpr std::size_t kIntentBytes = 512;
constexpr std::size_t kUserBytes = 12000;
constexpr std::size_t kReplyBytes = 24000;

std::string sanitized_run_id(std::string_view run_id) {
  std::string out(run_id);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

}  // namespace

fs::path skills_staging_dir(const fs::path& home) { return home / "skills" / "staging"; }

std::optional<std::string> learn_prefixed_intent(std::string_view message) {
  const std::string_view text = base::utf8::trim_start(message);
  if (text.size() < kPrefix.size() || !base::ascii_iequals(text.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  const std::string_view rest = base::utf8::trim(text.substr(kPrefix.size()));
  if (rest.empty()) return std::string("User-requested skill capture");
  return std::string(base::utf8::truncate(rest, kIntentBytes));
}

types::LearningFrameV1 frame_from_agent_learn_turn(std::string intent, std::string_view user_message,
                                                   std::string_view assistant_reply, std::string_view agent_id,
                                                   bool silent) {
  types::LearningFrameV1 frame;
  frame.frame_version = "1";
  frame.op = types::LearningOp::SkillMint;
  frame.run_id = "api-" + base::Uuid::v4().to_string();
  frame.intent = std::move(intent);
  frame.outcome = silent ? types::LearningOutcome::Partial : types::LearningOutcome::Ok;
  frame.tier = types::LearningTier::Assisted;
  frame.scope = types::LearningScope{std::nullopt, std::string(agent_id), std::nullopt};
  const std::string episode = fmt::format("## User message\n\n{}\n\n## Assistant\n\n{}",
                                          base::utf8::truncate(base::utf8::trim(user_message), kUserBytes),
                                          base::utf8::truncate(base::utf8::trim(assistant_reply), kReplyBytes));
  frame.episode = std::string(base::utf8::truncate(episode, types::kMaxLearningEpisodeBytes));
  frame.extra = nlohmann::json::object();
  return frame;
}

std::string render_skill_draft_markdown(const types::LearningFrameV1& f) {
  std::string md = "# " + f.intent;
  md += "\n\n## Meta\n\n- run_id: " + f.run_id;
  md += "\n- frame_version: " + f.frame_version;
  md += "\n- op: " + std::string(base::enum_to_string(f.op));
  md += "\n- outcome: " + std::string(base::enum_to_string(f.outcome));
  md += "\n- tier: " + std::string(base::enum_to_string(f.tier));
  if (f.scope) {
    if (f.scope->hand_id) md += "\n- hand_id: " + *f.scope->hand_id;
    if (f.scope->agent_id) md += "\n- agent_id: " + *f.scope->agent_id;
    if (f.scope->channel) md += "\n- channel: " + *f.scope->channel;
  }
  if (f.user_note && !f.user_note->empty()) md += "\n\n## User note\n\n" + *f.user_note;
  if (f.refs && (f.refs->trace_uri || f.refs->bundle_path || f.refs->prior_skill_id)) {
    md += "\n\n## Refs\n\n";
    if (f.refs->trace_uri) md += "- trace_uri: " + *f.refs->trace_uri + "\n";
    if (f.refs->bundle_path) md += "- bundle_path: " + *f.refs->bundle_path + "\n";
    if (f.refs->prior_skill_id) md += "- prior_skill_id: " + *f.refs->prior_skill_id + "\n";
  }
  if (!f.tags.empty()) {
    md += "\n## Tags\n\n";
    for (std::size_t i = 0; i < f.tags.size(); ++i) md += (i ? ", " : "") + f.tags[i];
    md += "\n";
  }
  md += "\n## Episode\n\n" + f.episode + "\n";
  return md;
}

std::expected<fs::path, std::string> write_skill_draft_markdown(const fs::path& home,
                                                                const types::LearningFrameV1& frame) {
  if (auto valid = frame.validate(types::kMaxLearningEpisodeBytes, types::kMaxLearningFrameBytes); !valid)
    return std::unexpected(valid.error().to_string());
  const fs::path dir = skills_staging_dir(home);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create skills staging: {}", ec.message()));
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path path = dir / fmt::format("draft-{}-{}.md", sanitized_run_id(frame.run_id), secs < 0 ? 0 : secs);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << render_skill_draft_markdown(frame);
  if (!out) {
    const std::error_code wec(errno, std::system_category());
    return std::unexpected(fmt::format("write skill draft: {}", wec.message()));
  }
  return path;
}

}  // namespace kestovan::kernel::skills_staging
