// The hand operations of the kernel handle: the registry and the kernel's activation and
// deactivation, answered as JSON objects (keys in sorted order) or an error text.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kernel_handle_impl.hpp"

namespace kestovan::kernel {

namespace {

// RFC 3339 in UTC with the offset written out ("+00:00").
std::string hand_timestamp_text(const base::Timestamp& t) {
  std::string text = t.to_rfc3339();
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

nlohmann::json hand_agent_id_json(const std::optional<types::AgentId>& id) {
  return id ? nlohmann::json(id->to_string()) : nlohmann::json(nullptr);
}

}  // namespace

std::vector<nlohmann::json> KernelHandleImpl::hand_list() {
  auto k = kernel();
  if (!k) return {};
  const HandRegistry& hands = *k->services().hands;
  const auto instances = hands.list_instances();
  std::vector<nlohmann::json> out;
  for (const HandDefinition& def : hands.list_definitions()) {
    nlohmann::json o = {{"id", def.id},
                        {"name", def.name},
                        {"icon", def.icon},
                        {"description", def.description},
                        {"category", hand_category_debug_name(def.category)},
                        {"tools", def.tools}};
    auto inst =
        std::find_if(instances.begin(), instances.end(), [&](const HandInstance& i) { return i.hand_id == def.id; });
    if (inst != instances.end()) {
      o["status"] = inst->status.display();
      o["instance_id"] = inst->instance_id.to_string();
      if (inst->agent_id) o["agent_id"] = inst->agent_id->to_string();
    } else {
      o["status"] = "available";
    }
    out.push_back(std::move(o));
  }
  return out;
}

KernelHandleImpl::Result<nlohmann::json> KernelHandleImpl::hand_install(std::string_view toml_content,
                                                                        std::string_view skill_content) {
  auto k = kernel();
  if (!k) return std::unexpected(std::string(kKernelGone));
  auto def = k->services().hands->install_from_content(toml_content, skill_content);
  if (!def) return std::unexpected(def.error().text);
  return nlohmann::json{{"id", def->id},
                        {"name", def->name},
                        {"description", def->description},
                        {"category", hand_category_debug_name(def->category)}};
}

KernelHandleImpl::Result<nlohmann::json> KernelHandleImpl::hand_activate(std::string_view hand_id,
                                                                         std::map<std::string, nlohmann::json> config) {
  auto k = kernel();
  if (!k) return std::unexpected(std::string(kKernelGone));
  auto inst = k->activate_hand(hand_id, std::move(config));
  if (!inst) return std::unexpected(inst.error().to_string());
  return nlohmann::json{{"instance_id", inst->instance_id.to_string()},
                        {"hand_id", inst->hand_id},
                        {"agent_name", inst->agent_name},
                        {"agent_id", hand_agent_id_json(inst->agent_id)},
                        {"status", inst->status.display()}};
}

KernelHandleImpl::Result<nlohmann::json> KernelHandleImpl::hand_status(std::string_view hand_id) {
  auto k = kernel();
  if (!k) return std::unexpected(std::string(kKernelGone));
  const HandRegistry& hands = *k->services().hands;
  const auto instances = hands.list_instances();
  auto inst =
      std::find_if(instances.begin(), instances.end(), [&](const HandInstance& i) { return i.hand_id == hand_id; });
  if (inst == instances.end()) return std::unexpected(fmt::format("No active instance found for hand '{}'", hand_id));
  const auto def = hands.get_definition(hand_id);
  return nlohmann::json{{"hand_id", hand_id},
                        {"name", def ? def->name : std::string()},
                        {"icon", def ? def->icon : std::string()},
                        {"instance_id", inst->instance_id.to_string()},
                        {"status", inst->status.display()},
                        {"agent_id", hand_agent_id_json(inst->agent_id)},
                        {"agent_name", inst->agent_name},
                        {"activated_at", hand_timestamp_text(inst->activated_at)},
                        {"updated_at", hand_timestamp_text(inst->updated_at)}};
}

KernelHandleImpl::Result<void> KernelHandleImpl::hand_deactivate(std::string_view instance_id) {
  auto k = kernel();
  if (!k) return std::unexpected(std::string(kKernelGone));
  auto id = types::parse_uuid(instance_id);
  if (!id) return std::unexpected(fmt::format("Invalid instance ID: {}", id.error()));
  if (auto r = k->deactivate_hand(*id); !r) return std::unexpected(r.error().to_string());
  return {};
}

std::vector<std::pair<std::string, std::string>> KernelHandleImpl::hand_env_values(std::string_view agent_id) {
  auto k = kernel();
  if (!k) return {};
  auto id = types::AgentId::from_str(agent_id);
  if (!id) return {};
  return k->hand_child_env_values(*id);
}

}  // namespace kestovan::kernel
