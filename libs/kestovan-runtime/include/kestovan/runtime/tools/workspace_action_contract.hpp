#pragma once
// The workspace action file, `kestovan.toml` in the root of an agent workspace: named script
// invocations an agent or the scheduler runs by name.
//
//   [actions.gateway]
//   description = "Start the gateway"
//   script = "scripts/gateway.py"
//   args = ["--port", "8080"]
//   mode = "daemon"
//   [actions.gateway.env]
//   LOG = "debug"
//   [actions.gateway.health_check]
//   url = "http://127.0.0.1:8080/health"
//
// A workspace has no file or a file with at least one valid action: the first upsert creates
// it, deleting the last action removes it. Every change rewrites the whole file through a
// temporary sibling and a rename (keeping its permission bits), and the changes of one file are
// serialised within the process, so concurrent upserts lose nothing and a crash leaves the old
// or the new file. Errors are single texts that name the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::runtime::tools {

inline constexpr std::string_view kWorkspaceContractFileName = "kestovan.toml";

struct WorkspaceActionHealthCheck {
  std::string url;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::uint16_t> expect_status;

  static constexpr std::string_view record_name = "WorkspaceActionHealthCheck";
  static constexpr auto fields =
      base::record_fields(base::field("url", &WorkspaceActionHealthCheck::url).required(),
                          base::field("timeout_seconds", &WorkspaceActionHealthCheck::timeout_seconds),
                          base::field("expect_status", &WorkspaceActionHealthCheck::expect_status));
  friend bool operator==(const WorkspaceActionHealthCheck&, const WorkspaceActionHealthCheck&) = default;
};

struct WorkspaceAction {
  std::optional<std::string> description;
  std::string script;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::optional<std::string> language;
  std::optional<std::string> mode;  // "oneshot" or "daemon" after trimming and lower-casing
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<WorkspaceActionHealthCheck> health_check;

  static constexpr std::string_view record_name = "WorkspaceAction";
  static constexpr auto fields = base::record_fields(
      base::field("description", &WorkspaceAction::description),
      base::field("script", &WorkspaceAction::script).required(), base::field("args", &WorkspaceAction::args),
      base::field("env", &WorkspaceAction::env), base::field("cwd", &WorkspaceAction::cwd),
      base::field("language", &WorkspaceAction::language), base::field("mode", &WorkspaceAction::mode),
      base::field("timeout_seconds", &WorkspaceAction::timeout_seconds),
      base::field("health_check", &WorkspaceAction::health_check));
  friend bool operator==(const WorkspaceAction&, const WorkspaceAction&) = default;
};

struct WorkspaceContract {
  std::map<std::string, WorkspaceAction> actions;  // by name, in byte order

  static constexpr std::string_view record_name = "WorkspaceContract";
  static constexpr auto fields = base::record_fields(base::field("actions", &WorkspaceContract::actions));
  friend bool operator==(const WorkspaceContract&, const WorkspaceContract&) = default;
};

// The list view of one action; as JSON every field is present, absent ones as null.
struct WorkspaceActionSummary {
  std::string name;
  std::optional<std::string> description;
  std::string script;
  std::optional<std::string> mode;  // as stored
  std::optional<std::string> language;

  static WorkspaceActionSummary of(const std::string& name, const WorkspaceAction& action);
  static constexpr std::string_view record_name = "WorkspaceActionSummary";
  static constexpr auto fields = base::record_fields(base::field("name", &WorkspaceActionSummary::name),
                                                     base::field("description", &WorkspaceActionSummary::description),
                                                     base::field("script", &WorkspaceActionSummary::script),
                                                     base::field("mode", &WorkspaceActionSummary::mode),
                                                     base::field("language", &WorkspaceActionSummary::language));
};

// The root joined with kestovan.toml.
std::filesystem::path workspace_contract_path(const std::filesystem::path& root);

std::expected<WorkspaceContract, std::string> load_workspace_contract(const std::filesystem::path& root);
// An empty contract when the file does not exist; otherwise load_workspace_contract.
std::expected<WorkspaceContract, std::string> load_workspace_contract_or_empty(const std::filesystem::path& root);
std::expected<void, std::string> save_workspace_contract(const std::filesystem::path& root,
                                                         const WorkspaceContract& contract);
// The whole contract after the change.
std::expected<WorkspaceContract, std::string> upsert_workspace_action(const std::filesystem::path& root,
                                                                      const std::string& name,
                                                                      const WorkspaceAction& action);
// True when the last action went and the file was removed.
std::expected<bool, std::string> delete_workspace_action(const std::filesystem::path& root, const std::string& name);

std::expected<void, std::string> validate_contract(const WorkspaceContract& contract,
                                                   const std::filesystem::path& path);
std::expected<void, std::string> validate_action_entry(const std::string& name, const WorkspaceAction& action,
                                                       const std::filesystem::path& path);

}  // namespace kestovan::runtime::tools
