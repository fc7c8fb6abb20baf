#include "kestovan/kernel/mission_capability.hpp"

namespace kestovan::kernel {

void auto_enable_mission_manifest(types::AgentManifest& manifest) {
  manifest.mission.enabled = true;
  manifest.metadata["plix_tool_surface"] = nlohmann::json{{"patch_profile", "MISSION_FLOOR"}};
}

}  // namespace kestovan::kernel
