#pragma once
// The desktop command surface: the command table, its access rule and the dispatcher that
// answers one page call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/desktop/platform.hpp"

namespace kestovan::desktop {

class Shell;

enum class CommandRuns : std::uint8_t { Ui, Worker, Task };

// The permission set a command belongs to; none for the commands no page is granted.
std::optional<std::string_view> command_permission(std::string_view command);
// The names of every command of the table.
std::vector<std::string> command_names();
// True when the page at `page_url` in window `window_label` may call `command`: the window
// "main" on the API's own origin (http://127.0.0.1:<port>) and a command of a permission set.
bool command_granted(std::string_view window_label, std::string_view page_url, std::uint16_t api_port,
                     std::string_view command);

// Answers one call: the access check, the argument checks, then the body where the command
// runs. `call.reply` is called exactly once.
void dispatch_command(Shell& shell, BridgeCall call);

// The update check of the saved channel's feed, with the GitHub release as the second source:
// an UpdateInfo object or an error text. Records nothing.
std::expected<nlohmann::json, std::string> check_update_feeds(Shell& shell);

// A free name for `file_name` in `folder`: the name itself, or "stem (n).ext" from n = 2 on.
std::filesystem::path unique_dest(const std::filesystem::path& folder, std::string_view file_name);

// The first `max_bytes` bytes of `text` or fewer, never cutting a character.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace kestovan::desktop
