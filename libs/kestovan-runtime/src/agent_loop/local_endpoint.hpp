#pragma once
// Whether a URL points at this machine or the local network: "localhost" (and names under
// it), loopback, private (RFC 1918, IPv6 unique-local) and link-local addresses. Text that is
// no URL counts as not local.

#include <string_view>

namespace kestovan::runtime::agent_loop {

bool is_local_endpoint(std::string_view url);

}  // namespace kestovan::runtime::agent_loop
