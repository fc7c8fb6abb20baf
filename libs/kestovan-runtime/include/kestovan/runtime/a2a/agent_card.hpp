#pragma once
// The card an agent publishes to other agents: who it is, where it answers and what it can
// do. Unknown keys are ignored on reading; every field is written, in declaration order.

#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/types/agent.hpp"

namespace kestovan::runtime::a2a {

struct AgentCapabilities {
  bool streaming = false;
  bool push_notifications = false;
  bool state_transition_history = false;

  friend bool operator==(const AgentCapabilities&, const AgentCapabilities&) = default;
  static constexpr std::string_view record_name = "AgentCapabilities";
  static constexpr auto fields = base::record_fields(
      base::field("streaming", &AgentCapabilities::streaming).required(),
      base::field("pushNotifications", &AgentCapabilities::push_notifications).required(),
      base::field("stateTransitionHistory", &AgentCapabilities::state_transition_history).required());
};

struct AgentSkill {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> examples;

  friend bool operator==(const AgentSkill&, const AgentSkill&) = default;
  static constexpr std::string_view record_name = "AgentSkill";
  static constexpr auto fields = base::record_fields(
      base::field("id", &AgentSkill::id).required(), base::field("name", &AgentSkill::name).required(),
      base::field("description", &AgentSkill::description).required(), base::field("tags", &AgentSkill::tags),
      base::field("examples", &AgentSkill::examples));
};

struct SupportedInterface {
  std::string url;
  std::optional<std::string> protocol_binding;
  std::optional<std::string> protocol_version;

  friend bool operator==(const SupportedInterface&, const SupportedInterface&) = default;
  static constexpr std::string_view record_name = "SupportedInterface";
  static constexpr auto fields =
      base::record_fields(base::field("url", &SupportedInterface::url).required(),
                          base::field("protocolBinding", &SupportedInterface::protocol_binding),
                          base::field("protocolVersion", &SupportedInterface::protocol_version));
};

struct AgentCard {
  std::string name;
  std::string description;
  std::string url;  // the agent's own A2A endpoint
  std::string version;
  AgentCapabilities capabilities;
  std::vector<AgentSkill> skills;
  std::vector<std::string> default_input_modes;
  std::vector<std::string> default_output_modes;
  std::vector<SupportedInterface> supported_interfaces;

  friend bool operator==(const AgentCard&, const AgentCard&) = default;
  static constexpr std::string_view record_name = "AgentCard";
  static constexpr auto fields = base::record_fields(
      base::field("name", &AgentCard::name).required(), base::field("description", &AgentCard::description).required(),
      base::field("url", &AgentCard::url).required(), base::field("version", &AgentCard::version).required(),
      base::field("capabilities", &AgentCard::capabilities).required(),
      base::field("skills", &AgentCard::skills).required(),
      base::field("defaultInputModes", &AgentCard::default_input_modes),
      base::field("defaultOutputModes", &AgentCard::default_output_modes),
      base::field("supportedInterfaces", &AgentCard::supported_interfaces));
};

// The card of one of the system's agents: a skill per manifest tool, the endpoint at
// `base_url` + "/a2a" (the base taken as it stands).
AgentCard build_agent_card(const types::AgentManifest& manifest, std::string_view base_url);

}  // namespace kestovan::runtime::a2a
