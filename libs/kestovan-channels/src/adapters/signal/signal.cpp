#include "adapters/signal/signal.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/json_text.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
constexpr auto kSignalInterval = std::chrono::seconds(2);
}  // namespace

SignalAdapter::SignalAdapter(std::string api_url, std::string phone_number, std::vector<std::string> allowed_users,
                             polling::PollOptions options)
    : api_url_(std::move(api_url)),
      phone_number_(std::move(phone_number)),
      allowed_users_(std::move(allowed_users)),
      options_(std::move(options)),
      client_(polling::make_client()) {}

asio::awaitable<ChannelResult<ChannelStream>> SignalAdapter::start() {
  if (auto refused = life_.refuse_start("Signal")) co_return std::unexpected(*refused);
  log()->info("Starting Signal adapter (polling {} every {})", api_url_, polling::seconds_text(kSignalInterval));
  auto ex = co_await asio::this_coro::executor;
  co_return life_.launch(ex, [&](base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop) {
    return poll_loop(std::move(tx), std::move(stop));
  });
}

asio::awaitable<ChannelResult<>> SignalAdapter::stop() {
  life_.stop();
  co_return ChannelResult<>{};
}

std::optional<ChannelMessage> SignalAdapter::parse_item(const json& item) const {
  const json* envelope = polling::get_obj(item, "envelope");
  if (!envelope) envelope = &item;
  auto source = polling::get_str(*envelope, "source");
  if (!source || source->empty() || *source == phone_number_) return std::nullopt;
  if (!allowed_users_.empty() && std::ranges::find(allowed_users_, *source) == allowed_users_.end())
    return std::nullopt;
  const json* data = polling::get_obj(*envelope, "dataMessage");
  auto text = data ? polling::get_str(*data, "message") : std::nullopt;
  if (!text || text->empty()) return std::nullopt;
  ChannelMessage out;
  out.channel = ChannelType::Kind::Signal;
  const auto stamp = polling::get_i64(*envelope, "timestamp");
  out.platform_message_id = std::to_string(stamp && *stamp >= 0 ? *stamp : 0);
  out.sender = ChannelUser{*source, polling::str_or(*envelope, "sourceName", *source), std::nullopt};
  out.content = polling::text_content(*text);
  out.timestamp = base::Timestamp::now();
  // A group message is answered in the group, and the person is who wrote it.
  if (const auto* group = polling::get_obj(*data, "groupInfo")) {
    if (auto id = polling::get_str(*group, "groupId"); id && !id->empty()) {
      out.is_group = true;
      out.sender.platform_id = "group." + base::base64_encode(*id);
    }
  }
  out.metadata[std::string(kMetaSenderUserId)] = *source;
  return out;
}

asio::awaitable<void> SignalAdapter::poll_loop(base::ChannelSender<ChannelMessage> tx, base::WatchReceiver<bool> stop) {
  auto self = shared_from_this();
  const std::string url = fmt::format("{}/v1/receive/{}", api_url_, phone_number_);
  while (co_await polling::pause_unless_stopped(options_.sleep, stop, kSignalInterval)) {
    auto reply = co_await client_.send(base::HttpRequest::get(url));
    if (!reply) {
      log()->debug("Signal poll error: {}", reply.error().message);
      continue;
    }
    if (!reply->is_success()) continue;
    auto items = polling::parse_json(reply->body);
    if (!items || !items->is_array()) continue;
    for (const auto& item : *items) {
      auto message = parse_item(item);
      if (!message) continue;
      if (!co_await tx.send(std::move(*message))) break;
    }
  }
  log()->info("Signal adapter shutting down");
}

asio::awaitable<ChannelResult<>> SignalAdapter::send(const ChannelUser& user, ChannelContent content) {
  json body{{"message", polling::outgoing_text(content)},
            {"number", phone_number_},
            {"recipients", json::array({user.platform_id})}};
  auto reply = co_await client_.send(base::HttpRequest::post_json(api_url_ + "/v2/send", base::compact_json(body)));
  if (!reply) co_return std::unexpected(reply.error().message);
  if (!reply->is_success()) co_return std::unexpected(polling::api_error("Signal API error", *reply));
  co_return ChannelResult<>{};
}

std::optional<BuiltAdapter> build_signal_adapter(const types::ChannelsConfig& channels, const TokenReader&) {
  const auto& cfg = *channels.signal;
  auto adapter = std::make_shared<SignalAdapter>(cfg.api_url, cfg.phone_number, cfg.allowed_users);
  return BuiltAdapter{std::move(adapter), cfg.default_agent};
}

}  // namespace kestovan::channels
