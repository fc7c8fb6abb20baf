#pragma once
// The tray icon: its fifteen-entry menu, the refresher and the menu actions.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kestovan/desktop/platform.hpp"

namespace kestovan::types {
struct KernelConfig;
}

namespace kestovan::desktop {

class Shell;

std::string format_uptime(std::uint64_t seconds);
std::string tooltip_for_kernel(const types::KernelConfig& config);
std::string quit_question(std::uint64_t agents);
// The menu as built now.
std::vector<MenuItem> tray_menu(Shell& shell);

class TrayRefresher;
// Builds the tray on the platform and starts the refresher (every `period`).
std::expected<void, std::string> setup_tray(Shell& shell, std::chrono::milliseconds period = std::chrono::seconds(90));
void on_tray_item(Shell& shell, const std::string& id);
// Stops the refresher thread (at exit).
void stop_tray();

// The Help menu's entries and actions.
std::vector<MenuItem> help_menu_items(const Shell& shell);
void on_help_item(Shell& shell, const std::string& id);

// Global shortcuts: the three texts, and what a press does.
std::vector<std::string> shortcut_texts();
void on_shortcut(Shell& shell, const std::string& shortcut);

}  // namespace kestovan::desktop
