#pragma once
// The data home: the one folder under which the system keeps everything it stores for the
// user. `KESTOVAN_HOME` (or the older `DUSKWELL_HOME`) names it; otherwise it is
// ~/.kestovan, and a ~/.duskwell left by the former name is moved into place on first use.

#include <expected>
#include <filesystem>
#include <system_error>

namespace kestovan::types {

enum class DataHomeOutcome {
  VariableSet,  // a home variable names the folder: nothing to prepare
  Present,      // ~/.kestovan already exists
  Created,      // ~/.kestovan was created
  Migrated,     // ~/.duskwell was renamed to ~/.kestovan
};

// Prepares the default folder: moves the legacy folder or creates the new one. Returns the
// operating-system error of a failed move or creation.
std::expected<DataHomeOutcome, std::error_code> ensure_kestovan_data_home();

// The data home. Never fails; when no variable names it, it runs
// ensure_kestovan_data_home first and ignores its result. Nothing is cached.
std::filesystem::path duskwell_home_dir();

// The data home joined with "skills-workspace".
std::filesystem::path default_skills_workspace_path();

}  // namespace kestovan::types
