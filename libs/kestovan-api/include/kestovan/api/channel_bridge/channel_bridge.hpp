#pragma once
// The channel bridge: every configured chat platform's adapter started under the channel
// core's BridgeManager, with the kernel behind it (KernelBridgeAdapter) and each started
// adapter in the kernel's channel-adapter table for the channel tools.
//
// build_router starts it once; the channel and binding routes and the kernel's config reload
// replace it whole through reload_channels_from_disk; the daemon stops it before the kernel.
// One asynchronous lock (ChannelBridgeSlot::lock) covers every reload and every edit of
// config.toml or secrets.env made by those routes, so two reloads never leave two bridges
// and two edits never lose each other's change.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/base/async_semaphore.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/config/channels.hpp"

namespace kestovan::channels {
class AgentRouter;
class BridgeManager;
class ChannelAdapter;
}  // namespace kestovan::channels

namespace kestovan::api {

struct BridgeFailure {
  std::string channel;
  std::string error;
  friend bool operator==(const BridgeFailure&, const BridgeFailure&) = default;
};

// What one bridge start gave: the started adapter names in start order and the adapters
// whose start failed, in the same order.
struct BridgeStartReport {
  std::vector<std::string> started;
  std::vector<BridgeFailure> failures;
};

struct RunningBridge {
  std::shared_ptr<channels::BridgeManager> manager;
  std::shared_ptr<channels::AgentRouter> router;
  std::vector<std::shared_ptr<channels::ChannelAdapter>> adapters;  // the started ones
};

class ChannelBridgeSlot {
 public:
  // Held across a whole reload, and across each read-modify-write of the channel files.
  base::AsyncSemaphore lock{1};
  // Only touched while `lock` is held, except `router`, which is shared and thread-safe.
  std::optional<RunningBridge> running;
  // The live router, for new agents to be named in; null while no bridge runs.
  std::shared_ptr<channels::AgentRouter> router() const;
  void set_router(std::shared_ptr<channels::AgentRouter> router);

 private:
  mutable std::mutex router_mutex_;
  std::shared_ptr<channels::AgentRouter> router_;
};

// Starts every present platform of `channels`. Never fails as a whole; no manager when no
// adapter started.
boost::asio::awaitable<std::pair<BridgeStartReport, std::optional<RunningBridge>>> start_channel_bridge_with_config(
    std::shared_ptr<kernel::DuskwellKernel> kernel, types::ChannelsConfig channels);

// At daemon start: the bridge of the kernel's own `channels` section, kept in the state's
// slot; installs the kernel's channel reload hook. Nothing for a state without a kernel
// object.
boost::asio::awaitable<void> start_channel_bridge(AppStatePtr state);

// Stops the running bridge (loops and adapters), loads secrets.env and config.toml again and
// starts a new bridge from the loaded `channels` section. A config.toml that cannot be used
// keeps the running bridge and reports why in the failures (channel "config.toml").
// Takes the slot's lock; callers that already hold it use the _locked form.
boost::asio::awaitable<BridgeStartReport> reload_channels_from_disk(AppStatePtr state);
boost::asio::awaitable<BridgeStartReport> reload_channels_from_disk_locked(AppStatePtr state);

// Stops the running bridge and leaves the slot empty; the daemon calls it before the kernel
// shuts down.
boost::asio::awaitable<void> stop_channel_bridge(AppStatePtr state);

// Names a new agent in the running bridge's router (clone and spawn call it).
void register_agent_on_bridge(const AppState& state, std::string name, types::AgentId id);

// One credential of a record's `_env` field: a value that looks like a pasted credential is
// used as it is (with a warning that never shows it); otherwise the variable it names, read
// through the daemon's published environment. Nothing when unset or empty (with a warning).
std::optional<std::string> read_token(const std::string& env_field, std::string_view label);

// The name=value lines of a secrets.env text: trimmed, blank and "#" lines skipped, split at
// the first "=", one pair of matching quotes around a value of two or more characters
// removed; lines without "=" or with an empty name skipped.
std::vector<std::pair<std::string, std::string>> parse_secrets_env(std::string_view text);
// Publishes every line of the file for the daemon's readers; false when it cannot be read.
bool publish_secrets_env(const std::filesystem::path& path);

// secrets.env edits: written whole through an "env.tmp" sibling (mode 0600) and renamed.
// A value holding a line break after trimming is refused.
std::expected<void, std::string> write_secret_env(const std::filesystem::path& path, std::string_view name,
                                                  std::string_view value);
std::expected<void, std::string> remove_secret_env(const std::filesystem::path& path, std::string_view name);

}  // namespace kestovan::api
