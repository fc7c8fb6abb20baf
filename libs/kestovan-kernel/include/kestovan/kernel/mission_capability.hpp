#pragma once
// Turning an agent into a mission-capable one: missions switched on and the mission tool
// surface selected for the inference-service driver. The caller persists agent.toml.

#include "kestovan/types/agent.hpp"

namespace kestovan::kernel {

// Sets `mission.enabled` and replaces metadata "plix_tool_surface" whole with
// {"patch_profile": "MISSION_FLOOR"}; idempotent, writes no file.
void auto_enable_mission_manifest(types::AgentManifest& manifest);

}  // namespace kestovan::kernel
