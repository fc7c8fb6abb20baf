#pragma once
// The application's artwork, built into the program.
#include <string_view>

namespace kestovan::desktop::images {
std::string_view tray_icon_png();
std::string_view notification_icon_png();
std::string_view window_icon_png();
}  // namespace kestovan::desktop::images
