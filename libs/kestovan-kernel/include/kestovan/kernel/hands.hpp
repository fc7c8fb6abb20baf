#pragma once
// The kernel's names for the hands library: definitions, the registry and its state file.
// The kernel spawns, binds and kills the hands' agents (hands.cpp, hand_activation.cpp).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kestovan/hands/bundled.hpp"
#include "kestovan/hands/hands.hpp"

namespace kestovan::kernel {

using hands::HandAgentConfig;
using hands::HandCategory;
using hands::HandDashboard;
using hands::HandDefinition;
using hands::HandError;
using hands::HandInstallInfo;
using hands::HandInstance;
using hands::HandMetric;
using hands::HandOrigin;
using hands::HandReadiness;
using hands::HandRegistry;
using hands::HandRequirement;
using hands::HandSetting;
using hands::HandSettingOption;
using hands::HandSettingType;
using hands::HandStatus;
using hands::hand_category_debug_name;
using hands::is_secret_setting;
using hands::kHandStateFile;
using hands::parse_hand_toml;
using hands::RequirementType;
using hands::resolve_settings;
using hands::ResolvedSettings;
using hands::SavedHand;
using hands::secret_setting_env_name;
using hands::SecretSettings;
using hands::SettingOptionStatus;
using hands::SettingStatus;

// A configuration value as text: a non-empty string as it stands, a non-negative integer in
// decimal; nothing for anything else.
std::optional<std::string> hand_config_value_as_nonempty_string(const nlohmann::json& value);

}  // namespace kestovan::kernel
