#pragma once
// The WhatsApp Web gateway: a Node.js program the kernel carries inside itself, installs in
// the data home and runs as a supervised child while a WhatsApp channel is configured. The
// gateway logs into WhatsApp as a linked device and forwards chats to one agent over the
// kernel's HTTP API.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace kestovan::kernel {
class DuskwellKernel;
}

namespace kestovan::kernel::whatsapp_gateway {

inline constexpr std::uint16_t kGatewayPort = 3009;
inline constexpr std::string_view kGatewayUrlEnv = "WHATSAPP_WEB_GATEWAY_URL";
// The token every request to the gateway's loopback API carries ("Authorization: Bearer
// <token>"): new at each start, given to the child and published beside the URL for the
// kernel's own clients of the gateway.
inline constexpr std::string_view kGatewayTokenEnv = "WHATSAPP_GATEWAY_TOKEN";
inline constexpr std::uint32_t kRestartBudget = 3;

// The gateway directory under the data home.
std::filesystem::path gateway_dir(const std::filesystem::path& home_dir);

// 64-bit FNV-1a of the bytes as 16 lower-case hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);

// Writes `content` to `path` unless the digest file beside it (the path with the extension
// "hash") already names its digest; true when it wrote. Only the digest file is compared.
std::expected<bool, std::error_code> write_if_changed(const std::filesystem::path& path, std::string_view content);

// True when `node --version` runs and exits with status 0.
boost::asio::awaitable<bool> node_available();

// Writes the program and its manifest into `dir` when they changed and installs the
// dependencies when they are missing or the manifest changed. The error is the text the
// warning shows.
boost::asio::awaitable<std::expected<void, std::string>> ensure_gateway_installed(std::filesystem::path dir);

// Sets the gateway up and supervises it for the kernel's life: at most three runs, restarts
// after crashes, none after a clean exit or once the kernel shuts down. Failures are logged.
boost::asio::awaitable<void> start_whatsapp_gateway(std::shared_ptr<DuskwellKernel> kernel);

}  // namespace kestovan::kernel::whatsapp_gateway
