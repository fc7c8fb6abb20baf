#pragma once
// The one question the bridge asks before it fetches a URL a chat platform handed it: may
// this process connect there?

#include <expected>
#include <string>
#include <vector>

namespace kestovan::channels {

// Nothing when `url` may be fetched, else why not.
std::expected<void, std::string> check_fetch_url(const std::string& url, const std::vector<std::string>& allowed_hosts);

}  // namespace kestovan::channels
