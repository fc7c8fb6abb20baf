// Start, reload and stop of the channel bridge.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <mutex>
#include <set>

#include "api_log.hpp"
#include "channel_bridge/channel_records.hpp"
#include "channel_bridge/kernel_bridge_adapter.hpp"
#include "kestovan/api/channel_bridge/channel_bridge.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/channels/adapters/adapter_table.hpp"
#include "kestovan/channels/bridge/manager.hpp"
#include "kestovan/channels/router/router.hpp"
#include "kestovan/kernel/auth.hpp"
#include "kestovan/kernel/config.hpp"
#include "kestovan/channels/formatter/formatter.hpp"
#include "kestovan/kernel/kernel.hpp"

namespace kestovan::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The kernel's channel tools send through this: the platform adapter behind the kernel's
// own outbound interface. WeCom takes its text through its own formatter, in the output format
// of its section's overrides (plain text when none is set).
class OutboundAdapter final : public kernel::ChannelAdapter {
 public:
  OutboundAdapter(std::shared_ptr<channels::ChannelAdapter> inner, types::OutputFormat wecom_format)
      : inner_(std::move(inner)), wecom_format_(wecom_format) {}

  asio::awaitable<std::expected<void, std::string>> send(std::string recipient, kernel::ChannelOutbound out,
                                                         std::optional<std::string> thread_id) override {
    channels::ChannelUser user;
    user.platform_id = recipient;
    user.display_name = std::move(recipient);
    if (out.kind == kernel::ChannelOutbound::Kind::Text && inner_->name() == "wecom")
      out.text = channels::format_for_wecom(out.text, wecom_format_);
    channels::ChannelContent content = to_content(std::move(out));
    if (thread_id) {
      auto sent = co_await inner_->send_in_thread(user, std::move(content), *thread_id);
      co_return sent;
    }
    auto sent = co_await inner_->send(user, std::move(content));
    co_return sent;
  }

 private:
  static channels::ChannelContent to_content(kernel::ChannelOutbound out) {
    using K = kernel::ChannelOutbound::Kind;
    switch (out.kind) {
      case K::Image:
        return channels::content::Image{std::move(out.text), std::move(out.caption)};
      case K::File:
        return channels::content::File{std::move(out.text), std::move(out.file_name)};
      case K::FileData:
        return channels::content::FileData{std::move(out.data), std::move(out.file_name), std::move(out.mime_type)};
      case K::Text:
        break;
    }
    return channels::content::Text{std::move(out.text)};
  }

  std::shared_ptr<channels::ChannelAdapter> inner_;
  types::OutputFormat wecom_format_;
};

bool any_record(const types::ChannelsConfig& c) {
#define KESTOVAN_PRESENT_ONE(member) \
  if (c.member) return true;
  KESTOVAN_CHANNEL_RECORDS(KESTOVAN_PRESENT_ONE)
#undef KESTOVAN_PRESENT_ONE
  return false;
}

// Once per platform and process: a started platform that anyone reaching it may use.
void warn_if_open(const std::string& name, kernel::DuskwellKernel& k) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  if (k.auth().user_count() != 0) return;
  std::lock_guard lock(mutex);
  if (!warned.insert(name).second) return;
  api_log()->warn(
      "{} channel is open to anyone who can reach it: no users are configured, so every sender may chat with the "
      "agents (changes to the system stay refused until users are added to config.toml)",
      name);
}

asio::awaitable<void> stop_running(ChannelBridgeSlot& slot) {
  if (!slot.running) co_return;
  RunningBridge old = std::move(*slot.running);
  slot.running.reset();
  slot.set_router(nullptr);
  if (old.manager) co_await old.manager->stop();
  // The adapters hold ports and connections; a new bridge must find them free.
  for (auto& adapter : old.adapters) {
    auto stopped = co_await adapter->stop();
    if (!stopped) api_log()->warn("Stopping {} channel failed: {}", adapter->name(), stopped.error());
  }
}

bool looks_pasted(std::string_view v) {
  if (v.find(':') != std::string_view::npos) return true;
  if (v.size() >= 5 && (v.starts_with("xoxb-") || v.starts_with("xapp-"))) return true;
  if (v.size() >= 3 && v.starts_with("sk-")) return true;
  if (v.size() >= 7 && v.starts_with("Bearer ")) return true;
  return v.size() > 80;
}

}  // namespace

std::shared_ptr<channels::AgentRouter> ChannelBridgeSlot::router() const {
  std::lock_guard guard(router_mutex_);
  return router_;
}

void ChannelBridgeSlot::set_router(std::shared_ptr<channels::AgentRouter> router) {
  std::lock_guard guard(router_mutex_);
  router_ = std::move(router);
}

std::optional<std::string> read_token(const std::string& env_field, std::string_view label) {
  if (looks_pasted(env_field)) {
    api_log()->warn(
        "{}: config field contains what looks like an actual token rather than an env var name — using it directly. "
        "Tip: store the token in an env var and use the var name instead for security.",
        label);
    return env_field;
  }
  auto value = types::process_env(env_field);
  if (!value) {
    api_log()->warn("{} token env var '{}' not set, skipping. Set it with: export {}=<your-token>", label, env_field,
                    env_field);
    return std::nullopt;
  }
  if (value->empty()) {
    api_log()->warn("{} token env var '{}' is set but empty, skipping", label, env_field);
    return std::nullopt;
  }
  return value;
}

asio::awaitable<std::pair<BridgeStartReport, std::optional<RunningBridge>>> start_channel_bridge_with_config(
    std::shared_ptr<kernel::DuskwellKernel> kernel, types::ChannelsConfig channels) {
  std::pair<BridgeStartReport, std::optional<RunningBridge>> out;
  if (!any_record(channels)) co_return out;
  KernelBridgeAdapter lookup(kernel, channels);
  const channels::TokenReader reader = [](const std::string& field, std::string_view label) {
    return read_token(field, label);
  };
  auto built = channels::build_adapters(channels, reader);
  if (built.empty()) co_return out;

  auto router = std::make_shared<channels::AgentRouter>();
  bool have_default = false;
  for (const auto& entry : built) {
    if (!entry.default_agent) continue;
    const std::string& agent_name = *entry.default_agent;
    const std::string adapter_name = entry.adapter->name();
    std::optional<types::AgentId> id;
    auto found = co_await lookup.find_agent_by_name(agent_name);
    if (found && *found) id = **found;
    if (!id) {
      auto spawned = co_await lookup.spawn_agent_by_name(agent_name);
      if (!spawned) {
        api_log()->warn("{}: could not find or spawn default agent '{}': {}", adapter_name, agent_name,
                        spawned.error());
        continue;
      }
      id = *spawned;
    }
    const std::string key = channels::display_name(entry.adapter->channel_type());
    api_log()->info("{} default agent: {} ({}) [channel: {}]", adapter_name, agent_name, id->to_string(), key);
    router->set_channel_default_with_name(key, *id, agent_name);
    if (!have_default) {
      router->set_default(*id);
      have_default = true;
    }
  }

  // Every agent by name, so broadcast routes and bindings that name agents resolve.
  for (const auto& entry : kernel->registry().list()) router->register_agent(entry.name, entry.id);
  const auto bindings = kernel->bindings();
  if (!bindings.empty()) {
    router->load_bindings(bindings);
    api_log()->info("Loaded agent bindings into router count={}", bindings.size());
  }
  router->load_broadcast(kernel->broadcast());

  auto handle = std::make_shared<KernelBridgeAdapter>(kernel, channels);
  channels::BridgeOptions options;
  options.images.ssrf_allowed_hosts = kernel->config().web.fetch.ssrf_allowed_hosts;
  auto manager = std::make_shared<channels::BridgeManager>(handle, router, options);

  RunningBridge running{manager, router, {}};
  auto& table = *kernel->services().channel_adapters;
  const types::OutputFormat wecom_format = channels.wecom && channels.wecom->overrides.output_format
                                               ? *channels.wecom->overrides.output_format
                                               : types::OutputFormat::PlainText;
  for (auto& entry : built) {
    std::string name = entry.adapter->name();
    table.set(name, std::make_shared<OutboundAdapter>(entry.adapter, wecom_format));
    auto started = co_await manager->start_adapter(entry.adapter);
    if (started) {
      api_log()->info("{} channel bridge started", name);
      warn_if_open(name, *kernel);
      running.adapters.push_back(entry.adapter);
      out.first.started.push_back(std::move(name));
    } else {
      table.remove(name);
      api_log()->error("Failed to start {} bridge: {}", name, started.error());
      out.first.failures.push_back(BridgeFailure{std::move(name), started.error()});
    }
  }
  if (!running.adapters.empty()) out.second = std::move(running);
  co_return out;
}

asio::awaitable<void> start_channel_bridge(AppStatePtr state) {
  auto kernel = state->kernel->duskwell();
  if (!kernel || !state->channel_bridge) co_return;
  auto& slot = *state->channel_bridge;
  {
    auto permit = co_await slot.lock.acquire();
    auto started = co_await start_channel_bridge_with_config(kernel, kernel->config().channels);
    if (started.second) {
      slot.set_router(started.second->router);
      slot.running = std::move(started.second);
    }
  }
  // A config reload that changes the channels replaces the bridge in a task of its own.
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<AppState> weak = state;
  kernel->set_channel_reload_hook([weak, ex] {
    if (auto s = weak.lock()) asio::co_spawn(ex, reload_channels_from_disk(std::move(s)), asio::detached);
  });
}

asio::awaitable<BridgeStartReport> reload_channels_from_disk(AppStatePtr state) {
  if (!state->channel_bridge) co_return BridgeStartReport{};
  auto permit = co_await state->channel_bridge->lock.acquire();
  auto report = co_await reload_channels_from_disk_locked(state);
  co_return report;
}

asio::awaitable<BridgeStartReport> reload_channels_from_disk_locked(AppStatePtr state) {
  BridgeStartReport report;
  auto kernel = state->kernel->duskwell();
  if (!kernel || !state->channel_bridge) co_return report;
  auto& slot = *state->channel_bridge;
  const fs::path home = kernel->config().home_dir;

  if (publish_secrets_env(home / "secrets.env")) api_log()->info("Reloaded secrets.env for channel hot-reload");
  kernel::LoadedConfig loaded = kernel::load_config_reported(home / "config.toml");
  if (loaded.report.used_defaults() && loaded.report.status != kernel::ConfigLoadStatus::Missing) {
    // Starting from defaults would stop every channel over a typo; the running bridge stays.
    api_log()->warn("Channel hot-reload skipped, config.toml cannot be used: {}", loaded.report.reason);
    report.failures.push_back(BridgeFailure{"config.toml", loaded.report.reason});
    for (const auto& a : slot.running ? slot.running->adapters : std::vector<std::shared_ptr<channels::ChannelAdapter>>{})
      report.started.push_back(a->name());
    co_return report;
  }

  std::vector<std::string> old_names;
  if (slot.running)
    for (const auto& a : slot.running->adapters) old_names.push_back(a->name());
  co_await stop_running(slot);
  state->channels_config.set(loaded.config.channels);

  auto started = co_await start_channel_bridge_with_config(kernel, loaded.config.channels);
  report = std::move(started.first);
  if (started.second) {
    slot.set_router(started.second->router);
    slot.running = std::move(started.second);
  }
  // A platform that is gone (or did not come back) no longer takes the channel tools' sends.
  auto& table = *kernel->services().channel_adapters;
  for (const auto& name : old_names)
    if (std::find(report.started.begin(), report.started.end(), name) == report.started.end()) table.remove(name);

  std::string listed = "[";
  for (std::size_t i = 0; i < report.started.size(); ++i)
    listed += (i ? ", \"" : "\"") + report.started[i] + "\"";
  listed += "]";
  api_log()->info("Channel hot-reload complete started={} channels={}", report.started.size(), listed);
  co_return report;
}

asio::awaitable<void> stop_channel_bridge(AppStatePtr state) {
  if (!state->channel_bridge) co_return;
  auto kernel = state->kernel->duskwell();
  if (kernel) kernel->set_channel_reload_hook(nullptr);
  auto permit = co_await state->channel_bridge->lock.acquire();
  std::vector<std::string> names;
  if (state->channel_bridge->running)
    for (const auto& a : state->channel_bridge->running->adapters) names.push_back(a->name());
  co_await stop_running(*state->channel_bridge);
  if (kernel)
    for (const auto& name : names) kernel->services().channel_adapters->remove(name);
}

void register_agent_on_bridge(const AppState& state, std::string name, types::AgentId id) {
  if (!state.channel_bridge) return;
  if (auto router = state.channel_bridge->router()) router->register_agent(std::move(name), id);
}

}  // namespace kestovan::api
