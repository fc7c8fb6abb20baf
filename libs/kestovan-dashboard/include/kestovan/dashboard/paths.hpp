#pragma once
// The dashboard's settings, read from the environment afresh at each call.

#include <filesystem>
#include <optional>
#include <string>

namespace kestovan::dashboard::paths {

// KESTOVAN_DASHBOARD_DEV trimmed is "1", or "true" or "yes" in any case.
bool dev_disk_reload_enabled();
// KESTOVAN_DASHBOARD_ROOT trimmed, when it names a directory.
std::optional<std::filesystem::path> dev_static_root();
// dev_static_root, else the first source-tree folder next to the working directory that
// holds index_body.html.
std::optional<std::filesystem::path> discover_dev_static_root();
// KESTOVAN_DASHBOARD_FEED unchanged when set, else the product's feed.
std::string dashboard_feed_url();

}  // namespace kestovan::dashboard::paths
