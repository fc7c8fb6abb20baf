#include "routes/commands.hpp"

#include "api_log.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::api {

namespace asio = boost::asio;

namespace {

struct DashboardCommand {
  const char* cmd;
  const char* desc;
};

constexpr DashboardCommand kDashboardCommands[] = {
    {"/context", "Show context window usage & pressure"},
    {"/verbose", "Cycle tool detail level (/verbose [off|on|full])"},
    {"/queue", "Check if agent is processing"},
    {"/clear", "Clear chat display"},
    {"/exit", "Disconnect from agent"},
};

constexpr std::size_t kSkillDescChars = 80;

}  // namespace

std::string fixed_command_entries(const std::vector<ChannelCommand>& channel_commands) {
  std::string out;
  auto add = [&out](const nlohmann::json& entry) {
    if (!out.empty()) out += ',';
    out += base::compact_json(entry);
  };
  for (const auto& c : channel_commands) add({{"cmd", "/" + c.name}, {"desc", c.description}, {"source", "channel"}});
  for (const auto& c : kDashboardCommands) add({{"cmd", c.cmd}, {"desc", c.desc}});
  return out;
}

namespace {

std::string encode_skill_entries(const std::vector<SkillSummary>& skills) {
  std::string out;
  for (const auto& s : skills) {
    std::string desc = s.description.empty() ? "Skill: " + s.name
                                             : std::string(base::utf8::take_chars(s.description, kSkillDescChars));
    if (!out.empty()) out += ',';
    out += base::compact_json(nlohmann::json{{"cmd", "/" + s.name}, {"desc", std::move(desc)}, {"source", "skill"}});
  }
  return out;
}

}  // namespace

std::string command_list_json(const AppState& state) {
  std::string out = "{\"commands\":[";
  out += state.fixed_command_entries;
  if (auto skills = state.kernel->installed_skills(); skills && !skills->empty()) {
    // Every call of the list would otherwise build and encode the same JSON values again.
    auto& cache = state.skill_command_entries;
    std::shared_ptr<const std::string> entries;
    {
      std::lock_guard lock(cache.mutex);
      if (cache.text && cache.skills == *skills) entries = cache.text;
    }
    if (!entries) {
      entries = std::make_shared<const std::string>(encode_skill_entries(*skills));
      std::lock_guard lock(cache.mutex);
      cache.skills = std::move(*skills);
      cache.text = entries;
    }
    if (!state.fixed_command_entries.empty()) out += ',';
    out += *entries;
  }
  out += "]}";
  return out;
}

namespace routes {

asio::awaitable<Response> list_commands(AppStatePtr state, Request&) {
  co_return Response::json(200, command_list_json(*state));
}

asio::awaitable<Response> shutdown(AppStatePtr state, Request&) {
  api_log()->info("Shutdown requested via API");
  state->kernel->audit("system", AuditAction::ConfigChange, "shutdown requested via API", "ok");
  state->kernel->shutdown();
  state->shutdown_notify.send(true);
  co_return Response::json(200, R"({"status":"shutting_down"})");
}

}  // namespace routes
}  // namespace kestovan::api
