#pragma once
// OS notifications: the one-off poster, the notification icon, and the mapping of kernel
// events to notifications that the listener uses.

#include <optional>
#include <string>
#include <string_view>

namespace kestovan::types {
struct Event;
}

namespace kestovan::desktop {

class Shell;

namespace os_notify {
// Posts on the asynchronous runtime and returns at once; a refusal is logged.
void post_from_app(Shell& shell, std::string title, std::string body);
}  // namespace os_notify

namespace notification_icon {
// The icon written once per process to the temporary folder; none when that failed.
std::optional<std::string> notify_icon_path();
}  // namespace notification_icon

bool routine_monitor_cron_quiet_success(std::string_view job_name);

struct Notification {
  std::string title;
  std::string body;
};
// The notification a kernel event gives, if any.
std::optional<Notification> notification_for_event(const types::Event& event);

// Subscribes to the kernel's event bus and posts each mapped event until the bus closes.
void start_notification_listener(Shell& shell);

}  // namespace kestovan::desktop
