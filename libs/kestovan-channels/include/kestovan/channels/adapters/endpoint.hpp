#pragma once
// Platforms whose records hold no base URL talk to fixed public hosts. For local runs and
// tests an operator can point such a platform elsewhere: `KESTOVAN_<KEY>_API_URL` (KEY the
// record's key upper-cased, e.g. KESTOVAN_DISCORD_API_URL) replaces the origin of every fixed
// endpoint of that platform, keeping path and query. WebSocket endpoints follow the
// override's scheme: http gives ws, https gives wss.

#include <string>
#include <string_view>

namespace kestovan::channels {

// The fixed URL, or the same URL on the overriding origin when the variable is set.
std::string platform_endpoint(std::string_view key, std::string_view fixed_url);

// The name of the overriding variable for a record key ("discord" -> "KESTOVAN_DISCORD_API_URL").
std::string endpoint_override_variable(std::string_view key);

}  // namespace kestovan::channels
