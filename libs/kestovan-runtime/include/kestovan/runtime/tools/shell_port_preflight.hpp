#pragma once
// Keeps shell_exec from starting a development server on a port something already listens on:
// recognises server commands, finds their ports, and test-binds each on 127.0.0.1 first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::runtime::tools {

// Appends `port` unless it is 0 or already listed.
void push_port(std::vector<std::uint16_t>& ports, std::uint16_t port);

// The ports a server command will listen on (sorted, unique); empty for other commands.
std::vector<std::uint16_t> shell_listen_ports(std::string_view command);

// None when the command may run, else the refusal naming the lowest busy port.
std::optional<std::string> preflight_shell_listen_ports(std::string_view command);

}  // namespace kestovan::runtime::tools
