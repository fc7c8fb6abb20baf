#pragma once
// The outbound checks of a cron webhook: which URLs may be posted to, and the URL as a log
// line may show it.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::kernel {

// Refuses a URL that is not http(s) or whose host leads to an address the daemon must not
// reach from outside input; hosts in `allowed_hosts` pass.
std::expected<void, std::string> check_webhook_target(std::string_view url,
                                                      const std::vector<std::string>& allowed_hosts);

// The URL without its user information, query and fragment.
std::string webhook_url_for_log(std::string_view url);

}  // namespace kestovan::kernel
