// Web addresses in a user's message, listed in a block appended to it so the agent knows it
// may fetch them. Nothing is fetched here; addresses of the local machine, private networks
// and metadata services are left out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/types/media.hpp"

namespace kestovan::runtime::web {

// http(s) URLs in order of first appearance, without repeats and trailing punctuation, private
// hosts left out (each logged once); scanning stops once `limit` are listed, but the first is
// always taken.
std::vector<std::string> extract_urls(std::string_view text, std::size_t limit);

// The block to append to the message ("\n\n[Link Context - URLs detected in message]\n…"),
// or nothing when the feature is off or no URL is listed.
std::optional<std::string> build_link_context(std::string_view message, const types::LinkConfig& config);

}  // namespace kestovan::runtime::web
