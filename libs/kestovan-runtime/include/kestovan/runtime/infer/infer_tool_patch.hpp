#pragma once
// The named tool profiles every inference-service request carries, so that a tool patch can
// name a profile instead of listing its tools.

#include <map>
#include <string>
#include <vector>

namespace kestovan::runtime::infer_tool_patch {

using NamedProfiles = std::map<std::string, std::vector<std::string>>;

// The 13 floor profiles, built once and shared read-only; callers copy them into a request.
const NamedProfiles& named_floor_profiles();

}  // namespace kestovan::runtime::infer_tool_patch
