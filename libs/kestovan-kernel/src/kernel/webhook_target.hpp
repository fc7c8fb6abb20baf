#pragma once
// A cron webhook URL as a log line may show it.

#include <string>
#include <string_view>

namespace kestovan::kernel {

// The URL without its user information, query and fragment.
std::string webhook_url_for_log(std::string_view url);

}  // namespace kestovan::kernel
