// The hand definitions' reader and the resolution of a user's settings into a prompt block.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "kestovan/hands/hands.hpp"

namespace kestovan::base {

namespace {
using hands::HandCategory;
constexpr std::array<std::pair<HandCategory, std::string_view>, 8> kHandCategoryWords = {{
    {HandCategory::Content, "content"},
    {HandCategory::Security, "security"},
    {HandCategory::Productivity, "productivity"},
    {HandCategory::Development, "development"},
    {HandCategory::Communication, "communication"},
    {HandCategory::Data, "data"},
    {HandCategory::Finance, "finance"},
    {HandCategory::Other, "other"},
}};
}  // namespace

DecodeStatus Codec<HandCategory>::read(const Value& v, HandCategory& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = HandCategory::Other;
  for (const auto& [c, word] : kHandCategoryWords)
    if (v.text == word) out = c;
  return {};
}

Value Codec<HandCategory>::write(const HandCategory& c, const WriteCtx&) {
  for (const auto& [cat, word] : kHandCategoryWords)
    if (cat == c) return Value::from_string(std::string(word));
  return Value::from_string("other");
}

}  // namespace kestovan::base

namespace kestovan::hands {

namespace {

struct HandTomlWrapper {
  HandDefinition hand;
  static constexpr std::string_view record_name = "HandTomlWrapper";
  static constexpr auto fields = base::record_fields(base::field("hand", &HandTomlWrapper::hand).required());
};

}  // namespace

std::string_view hand_category_debug_name(HandCategory c) {
  switch (c) {
    case HandCategory::Content:
      return "Content";
    case HandCategory::Security:
      return "Security";
    case HandCategory::Productivity:
      return "Productivity";
    case HandCategory::Development:
      return "Development";
    case HandCategory::Communication:
      return "Communication";
    case HandCategory::Data:
      return "Data";
    case HandCategory::Finance:
      return "Finance";
    case HandCategory::Other:
      break;
  }
  return "Other";
}

std::expected<HandDefinition, std::string> parse_hand_toml(std::string_view text) {
  // A text that fails at the top level for any reason is tried as a `hand` table; only that
  // second reading's error is reported.
  if (auto top = base::from_toml<HandDefinition>(text)) return std::move(*top);
  auto wrapped = base::from_toml<HandTomlWrapper>(text);
  if (!wrapped) return std::unexpected(wrapped.error().to_string());
  return std::move(wrapped->hand);
}

bool is_secret_setting(const HandSetting& setting) {
  if (setting.setting_type != HandSettingType::Text) return false;
  if (setting.env_var && !setting.env_var->empty()) return true;
  // Whole words of the key only: "api_key" and "bot_token" count, "keyword" and "monkey" do not.
  std::string_view key = setting.key;
  while (!key.empty()) {
    const std::size_t cut = key.find_first_of("_-.");
    std::string word(key.substr(0, cut));
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word == "key" || word == "token" || word == "secret") return true;
    if (cut == std::string_view::npos) break;
    key.remove_prefix(cut + 1);
  }
  return false;
}

std::string secret_setting_env_name(const HandSetting& setting) {
  if (setting.env_var && !setting.env_var->empty()) return *setting.env_var;
  std::string name;
  for (unsigned char c : setting.key) name.push_back(std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_');
  return name;
}

ResolvedSettings resolve_settings(const std::vector<HandSetting>& settings,
                                  const std::map<std::string, nlohmann::json>& config) {
  ResolvedSettings out;
  std::vector<std::string> lines;
  for (const HandSetting& s : settings) {
    std::string value = s.default_value;
    if (auto it = config.find(s.key); it != config.end() && it->second.is_string())
      value = it->second.get<std::string>();
    switch (s.setting_type) {
      case HandSettingType::Select: {
        auto opt = std::find_if(s.options.begin(), s.options.end(),
                                [&](const HandSettingOption& o) { return o.value == value; });
        const std::string& shown = opt == s.options.end() ? value : opt->label;
        lines.push_back(fmt::format("- {}: {} ({})", s.label, shown, value));
        if (opt != s.options.end() && opt->provider_env) out.env_vars.push_back(*opt->provider_env);
        break;
      }
      case HandSettingType::Text:
        if (value.empty()) break;
        if (is_secret_setting(s)) {
          // The model never sees a credential; the agent's tools read it from their environment.
          lines.push_back(fmt::format("- {}: set", s.label));
          out.env_vars.push_back(secret_setting_env_name(s));
          break;
        }
        lines.push_back(fmt::format("- {}: {}", s.label, value));
        if (s.env_var) out.env_vars.push_back(*s.env_var);
        break;
      case HandSettingType::Toggle:
        lines.push_back(fmt::format("- {}: {}", s.label, value == "true" || value == "1" ? "Enabled" : "Disabled"));
        break;
    }
  }
  if (!lines.empty()) out.prompt_block = fmt::format("## User Configuration\n\n{}", fmt::join(lines, "\n"));
  return out;
}


}  // namespace kestovan::hands
