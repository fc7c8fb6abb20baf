#pragma once
// The HAND.toml format version check: a missing or other version only warns.

#include <string_view>

#include "kestovan/hands/hands.hpp"

namespace kestovan::hands::validate {

inline constexpr std::string_view kHandSchemaVersion = "1";

// Logs a warning for a missing or unexpected `schema_version`; never fails.
void validate_hand_schema_version(const HandDefinition& def);

}  // namespace kestovan::hands::validate
