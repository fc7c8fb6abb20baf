// The hand definitions' reader, settings resolution and the in-memory hand registry with
// its state file.

#include <fmt/format.h>

#include <algorithm>

#include "kernel_log.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/kernel/hands.hpp"

namespace kestovan::base {

namespace {
using kernel::HandCategory;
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

namespace kestovan::kernel {

namespace {

struct HandTomlWrapper {
  HandDefinition hand;
  static constexpr std::string_view record_name = "HandTomlWrapper";
  static constexpr auto fields = base::record_fields(base::field("hand", &HandTomlWrapper::hand).required());
};

constexpr std::string_view kHandSchemaVersion = "1";

void validate_hand_schema_version(const HandDefinition& def) {
  if (!def.schema_version) {
    kernel_log()->warn(
        "HAND.toml missing schema_version; assuming legacy format. Regenerate with `plix emit --target kestovan` to "
        "add schema_version. hand_id={}",
        def.id);
  } else if (*def.schema_version != kHandSchemaVersion) {
    kernel_log()->warn(
        "HAND.toml schema_version mismatch. Hand may be incompatible. Regenerate with `plix emit --target kestovan`. "
        "hand_id={} found={} expected={}",
        def.id, *def.schema_version, kHandSchemaVersion);
  }
}

HandInstance* find_instance(std::vector<HandInstance>& instances, const base::Uuid& id) {
  auto it =
      std::find_if(instances.begin(), instances.end(), [&](const HandInstance& i) { return i.instance_id == id; });
  return it == instances.end() ? nullptr : &*it;
}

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

std::string HandStatus::display() const {
  switch (kind) {
    case Kind::Active:
      return "Active";
    case Kind::Paused:
      return "Paused";
    case Kind::Error:
      return fmt::format("Error: {}", error);
    case Kind::Inactive:
      break;
  }
  return "Inactive";
}

HandError HandError::not_found(std::string_view hand_id) { return {fmt::format("Hand not found: {}", hand_id)}; }
HandError HandError::already_active(std::string_view what) { return {fmt::format("Hand already active: {}", what)}; }
HandError HandError::instance_not_found(const base::Uuid& id) {
  return {fmt::format("Hand instance not found: {}", id.to_string())};
}
HandError HandError::toml_parse(std::string_view what) { return {fmt::format("TOML parse error: {}", what)}; }
HandError HandError::config(std::string_view what) { return {fmt::format("Config error: {}", what)}; }

HandRegistry::Result<HandDefinition> HandRegistry::install_from_content(std::string_view toml, std::string_view skill) {
  auto def = parse_hand_toml(toml);
  if (!def) return std::unexpected(HandError::toml_parse(def.error()));
  validate_hand_schema_version(*def);
  if (!skill.empty()) def->skill_content = std::string(skill);
  std::unique_lock lock(mutex_);
  if (definitions_.contains(def->id))
    return std::unexpected(HandError::already_active(fmt::format("Hand '{}' already registered", def->id)));
  kernel_log()->info("Installed hand from content hand={} name={}", def->id, def->name);
  definitions_[def->id] = *def;
  return std::move(*def);
}

void HandRegistry::upsert_definition(HandDefinition def) {
  std::unique_lock lock(mutex_);
  std::string id = def.id;
  definitions_[std::move(id)] = std::move(def);
}

std::vector<HandDefinition> HandRegistry::list_definitions() const {
  std::vector<HandDefinition> out;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [id, def] : definitions_) out.push_back(def);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::optional<HandDefinition> HandRegistry::get_definition(std::string_view hand_id) const {
  std::shared_lock lock(mutex_);
  auto it = definitions_.find(std::string(hand_id));
  if (it == definitions_.end()) return std::nullopt;
  return it->second;
}

HandRegistry::Result<HandInstance> HandRegistry::activate(std::string_view hand_id,
                                                          std::map<std::string, nlohmann::json> config) {
  std::unique_lock lock(mutex_);
  auto def = definitions_.find(std::string(hand_id));
  if (def == definitions_.end()) return std::unexpected(HandError::not_found(hand_id));
  for (const HandInstance& i : instances_)
    if (i.hand_id == hand_id && i.status.kind == HandStatus::Kind::Active)
      return std::unexpected(HandError::already_active(hand_id));
  HandInstance inst;
  inst.instance_id = base::Uuid::v4();
  inst.hand_id = std::string(hand_id);
  inst.agent_name = def->second.agent.name;
  inst.config = std::move(config);
  inst.activated_at = inst.updated_at = base::Timestamp::now();
  instances_.push_back(inst);
  kernel_log()->info("Hand activated hand={} instance={}", hand_id, inst.instance_id.to_string());
  return inst;
}

HandRegistry::Result<HandInstance> HandRegistry::deactivate(const base::Uuid& instance_id) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(instances_.begin(), instances_.end(),
                         [&](const HandInstance& i) { return i.instance_id == instance_id; });
  if (it == instances_.end()) return std::unexpected(HandError::instance_not_found(instance_id));
  HandInstance removed = std::move(*it);
  instances_.erase(it);
  kernel_log()->info("Hand deactivated hand={} instance={}", removed.hand_id, instance_id.to_string());
  return removed;
}

HandRegistry::Result<void> HandRegistry::pause(const base::Uuid& instance_id) {
  std::unique_lock lock(mutex_);
  HandInstance* i = find_instance(instances_, instance_id);
  if (i == nullptr) return std::unexpected(HandError::instance_not_found(instance_id));
  i->status = HandStatus{HandStatus::Kind::Paused, {}};
  i->updated_at = base::Timestamp::now();
  return {};
}

HandRegistry::Result<void> HandRegistry::resume(const base::Uuid& instance_id) {
  std::unique_lock lock(mutex_);
  HandInstance* i = find_instance(instances_, instance_id);
  if (i == nullptr) return std::unexpected(HandError::instance_not_found(instance_id));
  i->status = HandStatus{HandStatus::Kind::Active, {}};
  i->updated_at = base::Timestamp::now();
  return {};
}

HandRegistry::Result<void> HandRegistry::set_agent(const base::Uuid& instance_id, const types::AgentId& agent) {
  std::unique_lock lock(mutex_);
  HandInstance* i = find_instance(instances_, instance_id);
  if (i == nullptr) return std::unexpected(HandError::instance_not_found(instance_id));
  i->agent_id = agent;
  i->updated_at = base::Timestamp::now();
  return {};
}

HandRegistry::Result<void> HandRegistry::update_config(const base::Uuid& instance_id,
                                                       std::map<std::string, nlohmann::json> config) {
  std::unique_lock lock(mutex_);
  HandInstance* i = find_instance(instances_, instance_id);
  if (i == nullptr) return std::unexpected(HandError::instance_not_found(instance_id));
  i->config = std::move(config);
  i->updated_at = base::Timestamp::now();
  return {};
}

std::optional<HandInstance> HandRegistry::get_instance(const base::Uuid& instance_id) const {
  std::shared_lock lock(mutex_);
  for (const HandInstance& i : instances_)
    if (i.instance_id == instance_id) return i;
  return std::nullopt;
}

std::vector<HandInstance> HandRegistry::list_instances() const {
  std::shared_lock lock(mutex_);
  return instances_;
}

std::optional<HandInstance> HandRegistry::find_by_agent(const types::AgentId& agent) const {
  std::shared_lock lock(mutex_);
  for (const HandInstance& i : instances_)
    if (i.agent_id == agent) return i;
  return std::nullopt;
}

bool HandRegistry::agent_has_active_instance(const types::AgentId& agent) const {
  std::shared_lock lock(mutex_);
  return std::any_of(instances_.begin(), instances_.end(), [&](const HandInstance& i) {
    return i.agent_id == agent && i.status.kind == HandStatus::Kind::Active;
  });
}

HandRegistry::Result<void> HandRegistry::persist_state(const std::filesystem::path& path) const {
  nlohmann::json doc = nlohmann::json::array();
  {
    std::shared_lock lock(mutex_);
    for (const HandInstance& i : instances_) {
      if (i.status.kind != HandStatus::Kind::Active) continue;
      nlohmann::json config = nlohmann::json::object();
      for (const auto& [k, v] : i.config) config[k] = v;
      doc.push_back({{"agent_id", i.agent_id ? nlohmann::json(i.agent_id->to_string()) : nlohmann::json(nullptr)},
                     {"config", std::move(config)},
                     {"hand_id", i.hand_id}});
    }
  }
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(HandError::config(fmt::format("serialize hand state: {}", e.what())));
  }
  if (auto written = base::write_file_atomic(path, text); !written)
    return std::unexpected(HandError::config(fmt::format("write hand state: {}", written.error().message())));
  return {};
}

std::vector<SavedHand> HandRegistry::load_state(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return {};
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    kernel_log()->warn("Failed to parse hand state file: {}",
                       doc.is_discarded() ? "not valid JSON" : "expected an array of saved hands");
    return {};
  }
  std::vector<SavedHand> out;
  for (const nlohmann::json& e : doc) {
    if (!e.is_object() || !e.contains("hand_id") || !e["hand_id"].is_string()) continue;
    SavedHand saved;
    saved.hand_id = e["hand_id"].get<std::string>();
    if (auto c = e.find("config"); c != e.end() && c->is_object())
      for (const auto& [k, v] : c->items()) saved.config[k] = v;
    if (auto a = e.find("agent_id"); a != e.end() && a->is_string())
      if (auto id = types::AgentId::from_str(a->get<std::string>())) saved.agent_id = *id;
    out.push_back(std::move(saved));
  }
  return out;
}

}  // namespace kestovan::kernel
