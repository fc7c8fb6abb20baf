#pragma once
// The slash commands chat users type to steer the system: the table of the 27 commands
// (also a platform's command menu), the test for a command word, the help text and the
// handler that carries one command out and returns the reply text.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/channels/types/message.hpp"

namespace kestovan::channels {

class ChannelBridgeHandle;
class AgentRouter;

struct ChatCommand {
  std::string_view name;  // without the slash
  std::string_view description;
  std::string_view help;
  std::string_view category;  // General, Session, Info, Automation or Monitoring
};

extern const std::array<ChatCommand, 27> CHAT_COMMANDS;

// Exact, case-sensitive: "help" is a command, "Help", "/help" and "help " are not.
bool is_channel_command(std::string_view name);
std::string format_channel_help();

// The slash rule every platform shares: a text whose first byte is "/" splits at its first
// space (only a space: a tab or line break stays in the name) into the name, without its
// leading slash, and the argument words, split on runs of white space. Some platforms drop
// every leading slash. Nothing for a text without the slash; whether the name is a known
// command is the caller's question.
struct SlashCommand {
  std::string name;
  std::vector<std::string> args;
};
std::optional<SlashCommand> split_slash_command(std::string_view text, bool strip_every_slash = false);

// Where a command came from: the message's channel (agent-scoped commands resolve the
// sender's agent on it) and the sender user id the kernel authorises.
struct CommandOrigin {
  ChannelType channel;
  std::string user_id;
};

// The authorisation action a command needs before it runs: "configure" for what changes
// the system's setup, otherwise "chat". (`/agent` asks for "spawn" as well when it spawns.)
std::string_view command_action(std::string_view name, const std::vector<std::string>& args);

// Carries out one command; every failure becomes reply text.
boost::asio::awaitable<std::string> handle_command(std::string name, std::vector<std::string> args,
                                                   std::shared_ptr<ChannelBridgeHandle> handle,
                                                   std::shared_ptr<AgentRouter> router, ChannelUser sender,
                                                   CommandOrigin origin);

}  // namespace kestovan::channels
