#pragma once
// Single static files of the dashboard (icons, the web manifest, the service worker): the
// file under a directory source when it reads, else the server's embedded copy.

#include <string>
#include <string_view>

#include "kestovan/dashboard/resolve.hpp"

namespace kestovan::dashboard::assets {

std::string read_bytes(const DashboardSource& source, std::string_view relative, std::string_view embedded);
// The same for text: a file that is not UTF-8 counts as unreadable.
std::string read_text(const DashboardSource& source, std::string_view relative, std::string_view embedded);

}  // namespace kestovan::dashboard::assets
