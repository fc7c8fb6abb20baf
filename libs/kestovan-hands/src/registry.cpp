// The in-memory hand registry: definitions, activated instances and the state file.

#include <fmt/format.h>

#include <algorithm>

#include "hands_log.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/hands/bundled.hpp"
#include "kestovan/hands/hands.hpp"

namespace kestovan::hands {

namespace {

HandInstance* find_hand_instance(std::vector<HandInstance>& instances, const base::Uuid& id) {
  auto it =
      std::find_if(instances.begin(), instances.end(), [&](const HandInstance& i) { return i.instance_id == id; });
  return it == instances.end() ? nullptr : &*it;
}

}  // namespace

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
  auto def = bundled::parse_bundled(toml, skill);
  if (!def) return std::unexpected(def.error());
  def->origin = HandOrigin::Installed;
  std::unique_lock lock(mutex_);
  if (definitions_.contains(def->id))
    return std::unexpected(HandError::already_active(fmt::format("Hand '{}' already registered", def->id)));
  hands_registry_log()->info("Installed hand from content hand={} name={}", def->id, def->name);
  definitions_[def->id] = *def;
  return std::move(*def);
}

HandRegistry::Result<HandDefinition> HandRegistry::upsert_from_content(std::string_view toml, std::string_view skill) {
  auto def = bundled::parse_bundled(toml, skill);
  if (!def) return std::unexpected(def.error());
  def->origin = HandOrigin::Installed;
  std::unique_lock lock(mutex_);
  const bool replacing = definitions_.contains(def->id);
  hands_registry_log()->info("{} hand from content hand={} name={}", replacing ? "Updated" : "Installed", def->id,
                             def->name);
  definitions_[def->id] = *def;
  return std::move(*def);
}

std::size_t HandRegistry::load_bundled() {
  std::size_t count = 0;
  for (const bundled::BundledHand& b : bundled::bundled_hands()) {
    auto def = bundled::parse_bundled(b.definition, b.skill);
    if (!def) {
      hands_registry_log()->warn("Failed to parse bundled hand hand={} error={}", b.id, def.error().text);
      continue;
    }
    def->origin = HandOrigin::Builtin;
    hands_registry_log()->info("Loaded bundled hand hand={} name={}", def->id, def->name);
    upsert_definition(std::move(*def));
    ++count;
  }
  return count;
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
  hands_registry_log()->info("Hand activated hand={} instance={}", hand_id, inst.instance_id.to_string());
  return inst;
}

HandRegistry::Result<HandInstance> HandRegistry::deactivate(const base::Uuid& instance_id) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(instances_.begin(), instances_.end(),
                         [&](const HandInstance& i) { return i.instance_id == instance_id; });
  if (it == instances_.end()) return std::unexpected(HandError::instance_not_found(instance_id));
  HandInstance removed = std::move(*it);
  instances_.erase(it);
  hands_registry_log()->info("Hand deactivated hand={} instance={}", removed.hand_id, instance_id.to_string());
  return removed;
}

HandRegistry::Result<void> HandRegistry::pause(const base::Uuid& instance_id) {
  std::unique_lock lock(mutex_);
  HandInstance* i = find_hand_instance(instances_, instance_id);
  if (i == nullptr) return std::unexpected(HandError::instance_not_found(instance_id));
  i->status = HandStatus{HandStatus::Kind::Paused, {}};
  i->updated_at = base::Timestamp::now();
  return {};
}

HandRegistry::Result<void> HandRegistry::resume(const base::Uuid& instance_id) {
  std::unique_lock lock(mutex_);
  HandInstance* i = find_hand_instance(instances_, instance_id);
  if (i == nullptr) return std::unexpected(HandError::instance_not_found(instance_id));
  i->status = HandStatus{HandStatus::Kind::Active, {}};
  i->updated_at = base::Timestamp::now();
  return {};
}

HandRegistry::Result<void> HandRegistry::set_agent(const base::Uuid& instance_id, const types::AgentId& agent) {
  std::unique_lock lock(mutex_);
  HandInstance* i = find_hand_instance(instances_, instance_id);
  if (i == nullptr) return std::unexpected(HandError::instance_not_found(instance_id));
  i->agent_id = agent;
  i->updated_at = base::Timestamp::now();
  return {};
}

HandRegistry::Result<void> HandRegistry::update_config(const base::Uuid& instance_id,
                                                       std::map<std::string, nlohmann::json> config) {
  std::unique_lock lock(mutex_);
  HandInstance* i = find_hand_instance(instances_, instance_id);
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

bool HandRegistry::holds_secret_values() const {
  std::shared_lock lock(mutex_);
  for (const HandInstance& i : instances_) {
    if (i.status.kind != HandStatus::Kind::Active) continue;
    auto def = definitions_.find(i.hand_id);
    if (def == definitions_.end()) continue;
    for (const HandSetting& s : def->second.settings) {
      if (!is_secret_setting(s)) continue;
      if (auto v = i.config.find(s.key);
          v != i.config.end() && v->second.is_string() && !v->second.get_ref<const std::string&>().empty())
        return true;
    }
  }
  return false;
}

HandRegistry::Result<void> HandRegistry::persist_state(const std::filesystem::path& path,
                                                       SecretSettings secrets) const {
  nlohmann::json doc = nlohmann::json::array();
  {
    std::shared_lock lock(mutex_);
    for (const HandInstance& i : instances_) {
      if (i.status.kind != HandStatus::Kind::Active) continue;
      // The keys of the hand's secret settings, left out while a vault holds their values.
      std::vector<std::string_view> secret_keys;
      if (auto def = definitions_.find(i.hand_id); def != definitions_.end() && secrets == SecretSettings::Omit)
        for (const HandSetting& s : def->second.settings)
          if (is_secret_setting(s)) secret_keys.push_back(s.key);
      nlohmann::json config = nlohmann::json::object();
      for (const auto& [k, v] : i.config)
        if (std::find(secret_keys.begin(), secret_keys.end(), k) == secret_keys.end()) config[k] = v;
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
  if (auto written = base::write_private_file_atomic(path, text); !written)
    return std::unexpected(HandError::config(fmt::format("write hand state: {}", written.error().message())));
  return {};
}

std::vector<SavedHand> HandRegistry::load_state(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return {};
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    hands_registry_log()->warn("Failed to parse hand state file: {}",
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

}  // namespace kestovan::hands
