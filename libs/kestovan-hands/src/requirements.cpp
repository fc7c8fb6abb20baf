// Host probes of the hand requirement checks: programs on the search path, a Python 3
// interpreter, a Chromium-family browser, environment variables. Nothing is cached.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kestovan/base/child_process.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/hands/hands.hpp"

namespace kestovan::hands {

namespace {

namespace fs = std::filesystem;

// The variable's value when set and valid UTF-8.
std::optional<std::string> hand_env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  if (!base::utf8::is_valid(text)) return std::nullopt;
  return text;
}

bool hand_env_nonempty(const std::string& name) {
  auto v = hand_env_text(name.c_str());
  return v && !v->empty();
}

bool hand_path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool chromium_found() {
  for (const char* var : {"CHROME_PATH", "CHROMIUM_PATH"})
    if (auto v = hand_env_text(var); v && !v->empty() && hand_path_exists(*v)) return true;
  for (std::string_view name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome"})
    if (registry::which_binary(name)) return true;
  for (const char* app :
       {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "/Applications/Chromium.app/Contents/MacOS/Chromium"})
    if (hand_path_exists(app)) return true;
  auto home = hand_env_text("HOME");
  if (!home) home = hand_env_text("USERPROFILE");
  if (!home) return false;
  std::error_code ec;
  const fs::path cache = fs::path(*home) / ".cache" / "ms-playwright";
  if (!fs::is_directory(cache, ec)) return false;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (it->path().filename().string().starts_with("chromium-") && it->is_directory(dir_ec)) return true;
  }
  return false;
}

}  // namespace

namespace registry {

bool which_binary(std::string_view name) {
  const std::string path = hand_env_text("PATH").value_or("");
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    const fs::path candidate = piece.empty() ? fs::path(name) : fs::path(piece) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool run_returns_python3(std::string_view command) {
  base::ChildSpec child_cmd;
  child_cmd.program = std::string(command);
  child_cmd.args = {"--version"};
  child_cmd.env = base::current_environment();
  child_cmd.stdin_mode = base::ChildStdio::Null;
  base::ChildRunOptions options;
  options.out.max_bytes = options.err.max_bytes = 64 * 1024;
  // A version query answers at once; one that hangs is not a usable interpreter.
  options.timeout = std::chrono::seconds(10);
  const base::ChildRunResult run = base::run_child(child_cmd, options);
  if (!run.success()) return false;
  return run.out.bytes.find("Python 3") != std::string::npos || run.err.bytes.find("Python 3") != std::string::npos;
}

bool check_requirement(const HandRequirement& requirement) {
  switch (requirement.requirement_type) {
    case RequirementType::EnvVar:
    case RequirementType::ApiKey:
      return hand_env_nonempty(requirement.check_value);
    case RequirementType::Binary:
      break;
  }
  if (requirement.check_value == "python3" || requirement.check_value == "python")
    return run_returns_python3("python3") || run_returns_python3("python");
  if (which_binary(requirement.check_value)) return true;
  return requirement.check_value == "chromium" && chromium_found();
}

bool check_option_available(const std::optional<std::string>& provider_env, const std::optional<std::string>& binary) {
  if (provider_env && !hand_env_nonempty(*provider_env) &&
      !(*provider_env == "GEMINI_API_KEY" && hand_env_nonempty("GOOGLE_API_KEY")))
    return false;
  return !binary || which_binary(*binary);
}

}  // namespace registry

nlohmann::json SettingOptionStatus::to_json() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return {{"value", value},
          {"label", label},
          {"provider_env", opt(provider_env)},
          {"binary", opt(binary)},
          {"available", available}};
}

nlohmann::json SettingStatus::to_json() const {
  nlohmann::json opts = nlohmann::json::array();
  for (const SettingOptionStatus& o : options) opts.push_back(o.to_json());
  return {{"key", key},
          {"label", label},
          {"description", description},
          {"setting_type", std::string(base::enum_to_string(setting_type))},
          {"default", default_value},
          {"options", std::move(opts)}};
}

HandRegistry::Result<std::vector<std::pair<HandRequirement, bool>>> HandRegistry::check_requirements(
    std::string_view hand_id) const {
  std::shared_lock lock(mutex_);
  auto def = definitions_.find(std::string(hand_id));
  if (def == definitions_.end()) return std::unexpected(HandError::not_found(hand_id));
  std::vector<std::pair<HandRequirement, bool>> out;
  for (const HandRequirement& r : def->second.requires_) out.emplace_back(r, registry::check_requirement(r));
  return out;
}

HandRegistry::Result<std::vector<SettingStatus>> HandRegistry::check_settings_availability(
    std::string_view hand_id) const {
  std::shared_lock lock(mutex_);
  auto def = definitions_.find(std::string(hand_id));
  if (def == definitions_.end()) return std::unexpected(HandError::not_found(hand_id));
  std::vector<SettingStatus> out;
  for (const HandSetting& s : def->second.settings) {
    SettingStatus status{s.key, s.label, s.description, s.setting_type, s.default_value, {}};
    for (const HandSettingOption& o : s.options)
      status.options.push_back(SettingOptionStatus{o.value, o.label, o.provider_env, o.binary,
                                                   registry::check_option_available(o.provider_env, o.binary)});
    out.push_back(std::move(status));
  }
  return out;
}

std::optional<HandReadiness> HandRegistry::readiness(std::string_view hand_id) const {
  auto checked = check_requirements(hand_id);
  if (!checked) return std::nullopt;
  HandReadiness r;
  bool any_unmet = false;
  for (const auto& [req, met] : *checked) {
    if (met) continue;
    any_unmet = true;
    if (!req.optional) r.requirements_met = false;
  }
  {
    std::shared_lock lock(mutex_);
    r.active = std::any_of(instances_.begin(), instances_.end(), [&](const HandInstance& i) {
      return i.hand_id == hand_id && i.status.kind == HandStatus::Kind::Active;
    });
  }
  r.degraded = r.active && any_unmet;
  return r;
}

}  // namespace kestovan::hands
