// The HAND.toml format version check.

#include "kestovan/hands/validate.hpp"

#include "hands_log.hpp"

namespace kestovan::hands::validate {

void validate_hand_schema_version(const HandDefinition& def) {
  if (!def.schema_version) {
    hands_validate_log()->warn(
        "HAND.toml missing schema_version; assuming legacy format. Regenerate with `plix emit --target kestovan` to "
        "add schema_version. hand_id={}",
        def.id);
  } else if (*def.schema_version != kHandSchemaVersion) {
    hands_validate_log()->warn(
        "HAND.toml schema_version mismatch. Hand may be incompatible. Regenerate with `plix emit --target kestovan`. "
        "hand_id={} found={} expected={}",
        def.id, *def.schema_version, kHandSchemaVersion);
  }
}

}  // namespace kestovan::hands::validate
