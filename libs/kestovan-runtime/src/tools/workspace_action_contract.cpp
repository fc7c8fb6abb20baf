#include "kestovan/runtime/tools/workspace_action_contract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/workspace_sandbox.hpp"
#include "tools/confined_io.hpp"
#include "tools/path_rules.hpp"

namespace kestovan::runtime::tools {

namespace fs = std::filesystem;

namespace {

std::string contract_shown_path(const fs::path& p) { return detail::display_path(p); }

std::error_code contract_errno(int e) { return {e, std::system_category()}; }

// Changes of one file are serialised: a striped set of locks keyed by the workspace folder.
std::mutex& contract_lock(const fs::path& root) {
  static std::array<std::mutex, 64> locks;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(root, ec);
  if (ec) key = root;
  return locks[std::hash<std::string>{}(key.string()) % locks.size()];
}

// The file is read only where it resolves inside the workspace, and opened beneath it.
std::expected<std::string, std::string> read_contract_text(const fs::path& root) {
  const fs::path path = workspace_contract_path(root);
  auto fail = [&](std::string_view detail) {
    return std::unexpected(
        fmt::format("workspace action contract not found at `{}`: {}", contract_shown_path(path), detail));
  };
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(base::os_error_text(ec));
  auto confined = confine_within_root(path, canonical_root);
  if (!confined) return fail(confined.error());
  auto opened = detail::open_for_read(*confined);
  if (!opened) return fail(base::os_error_text(opened.error()));
  if (S_ISDIR(opened->st.st_mode)) return fail(base::os_error_text(contract_errno(EISDIR)));
  auto text = detail::read_up_to(opened->fd.get(), UINT64_MAX);
  if (!text) return fail(base::os_error_text(text.error()));
  if (!base::utf8::is_valid(*text)) return fail(detail::kInvalidUtf8Text);
  return std::move(*text);
}

std::expected<void, std::string> save_contract_unlocked(const fs::path& root, const WorkspaceContract& contract) {
  const fs::path path = workspace_contract_path(root);
  if (auto valid = validate_contract(contract, path); !valid) return valid;
  auto text = base::to_toml(contract);
  if (!text)
    return std::unexpected(fmt::format("failed to serialize `{}`: {}", contract_shown_path(path), text.error()));
  base::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return std::unexpected(
        fmt::format("failed to write `{}`: {}", contract_shown_path(path), base::os_error_text(errno)));
  auto written = base::write_file_atomic(dir.get(), kWorkspaceContractFileName, *text);
  if (!written)
    return std::unexpected(
        fmt::format("failed to write `{}`: {}", contract_shown_path(path), base::os_error_text(written.error())));
  return {};
}

}  // namespace

WorkspaceActionSummary WorkspaceActionSummary::of(const std::string& name, const WorkspaceAction& action) {
  return {name, action.description, action.script, action.mode, action.language};
}

fs::path workspace_contract_path(const fs::path& root) { return root / kWorkspaceContractFileName; }

std::expected<void, std::string> validate_action_entry(const std::string& name, const WorkspaceAction& action,
                                                       const fs::path& path) {
  if (base::utf8::trim(name).empty())
    return std::unexpected(fmt::format("`{}` contains an empty action name", contract_shown_path(path)));
  if (base::utf8::trim(action.script).empty())
    return std::unexpected(fmt::format("action `{}` in `{}` must set `script`", name, contract_shown_path(path)));
  if (action.mode) {
    const std::string mode = base::ascii_lower(base::utf8::trim(*action.mode));
    if (mode != "oneshot" && mode != "daemon")
      return std::unexpected(fmt::format("action `{}` in `{}` has invalid mode `{}` (expected oneshot|daemon)", name,
                                         contract_shown_path(path), *action.mode));
  }
  if (action.health_check && base::utf8::trim(action.health_check->url).empty())
    return std::unexpected(
        fmt::format("action `{}` in `{}` has empty health_check.url", name, contract_shown_path(path)));
  return {};
}

std::expected<void, std::string> validate_contract(const WorkspaceContract& contract, const fs::path& path) {
  if (contract.actions.empty())
    return std::unexpected(fmt::format("`{}` has no [actions.<name>] entries", contract_shown_path(path)));
  for (const auto& [name, action] : contract.actions)
    if (auto valid = validate_action_entry(name, action, path); !valid) return valid;
  return {};
}

std::expected<WorkspaceContract, std::string> load_workspace_contract(const fs::path& root) {
  const fs::path path = workspace_contract_path(root);
  auto text = read_contract_text(root);
  if (!text) return std::unexpected(text.error());
  auto contract = base::from_toml<WorkspaceContract>(*text);
  if (!contract)
    return std::unexpected(
        fmt::format("invalid `{}` TOML: {}", contract_shown_path(path), contract.error().to_string()));
  if (auto valid = validate_contract(*contract, path); !valid) return std::unexpected(valid.error());
  return std::move(*contract);
}

std::expected<WorkspaceContract, std::string> load_workspace_contract_or_empty(const fs::path& root) {
  struct stat st{};
  if (::stat(workspace_contract_path(root).c_str(), &st) != 0) return WorkspaceContract{};
  return load_workspace_contract(root);
}

std::expected<void, std::string> save_workspace_contract(const fs::path& root, const WorkspaceContract& contract) {
  std::lock_guard lock(contract_lock(root));
  return save_contract_unlocked(root, contract);
}

std::expected<WorkspaceContract, std::string> upsert_workspace_action(const fs::path& root, const std::string& name,
                                                                      const WorkspaceAction& action) {
  std::lock_guard lock(contract_lock(root));
  auto contract = load_workspace_contract_or_empty(root);
  if (!contract) return contract;
  if (auto valid = validate_action_entry(name, action, workspace_contract_path(root)); !valid)
    return std::unexpected(valid.error());
  contract->actions.insert_or_assign(name, action);
  if (auto saved = save_contract_unlocked(root, *contract); !saved) return std::unexpected(saved.error());
  return contract;
}

std::expected<bool, std::string> delete_workspace_action(const fs::path& root, const std::string& name) {
  std::lock_guard lock(contract_lock(root));
  const fs::path path = workspace_contract_path(root);
  auto contract = load_workspace_contract(root);
  if (!contract) return std::unexpected(contract.error());
  if (contract->actions.erase(name) == 0)
    return std::unexpected(fmt::format("workspace action `{}` not found in `{}`", name, contract_shown_path(path)));
  if (!contract->actions.empty()) {
    if (auto saved = save_contract_unlocked(root, *contract); !saved) return std::unexpected(saved.error());
    return false;
  }
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(
        fmt::format("failed to remove empty contract `{}`: {}", contract_shown_path(path), base::os_error_text(errno)));
  return true;
}

}  // namespace kestovan::runtime::tools
