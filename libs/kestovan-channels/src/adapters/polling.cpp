#include "adapters/polling.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <ctime>

#include "kestovan/base/log.hpp"
#include "kestovan/channels/bridge/commands.hpp"

namespace kestovan::channels::polling {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Sleep real_sleep() {
  return [](Duration d) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

// Both races below wait for the stop on a copy of the receiver: when the other side wins, the
// losing wait may already have marked the stop as seen, and the caller's receiver has to keep it
// unseen for its next wait, or a stopped loop would run on. The copy replaces the receiver only
// when the stop wins.
asio::awaitable<bool> pause_unless_stopped(const Sleep& sleep, base::WatchReceiver<bool>& stop, Duration d) {
  base::WatchReceiver<bool> watcher = stop;
  auto slept = sleep(d);
  auto changed = watcher.changed();
  auto first = co_await (std::move(slept) || std::move(changed));
  if (first.index() == 0) co_return true;
  stop = std::move(watcher);
  co_return false;
}

asio::awaitable<std::optional<base::HttpResult>> send_unless_stopped(const base::HttpClient& client,
                                                                     base::HttpRequest request,
                                                                     base::WatchReceiver<bool>& stop) {
  base::WatchReceiver<bool> watcher = stop;
  auto sent = client.send(std::move(request));
  auto changed = watcher.changed();
  auto first = co_await (std::move(sent) || std::move(changed));
  if (first.index() == 1) {
    stop = std::move(watcher);
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(first));
}

base::HttpClient make_client() {
  base::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(30);
  auto client = base::HttpClient::create(std::move(options));
  return client ? std::move(*client) : base::HttpClient();
}

ChannelContent text_content(std::string_view text) {
  if (auto cmd = split_slash_command(text, true)) return content::Command{std::move(cmd->name), std::move(cmd->args)};
  return content::Text{std::string(text)};
}

std::string seconds_text(Duration d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string status_text(const base::HttpResponse& r) {
  auto reason = r.reason.empty() ? std::string(base::http_reason_phrase(r.status)) : r.reason;
  return reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, reason);
}

std::string scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

std::optional<std::int64_t> get_i64(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::string> get_str(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string str_or(const nlohmann::json& obj, std::string_view key, std::string_view fallback) {
  auto s = get_str(obj, key);
  return s ? std::move(*s) : std::string(fallback);
}

const nlohmann::json* get_obj(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

const nlohmann::json* get_array(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

std::optional<nlohmann::json> parse_json(std::string_view body, std::string* error) {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

Lifecycle::Lifecycle() : tx_(base::watch_channel(false).first) {}

ChannelStream Lifecycle::launch(const asio::any_io_executor& ex, const LoopMaker& make) {
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  mark_started();
  asio::co_spawn(ex, make(std::move(tx), subscribe()), asio::detached);
  return std::move(rx);
}

std::optional<std::string> Lifecycle::refuse_start(std::string_view label) const {
  if (state_ == 2) return fmt::format("{} adapter was stopped; a new adapter is needed", label);
  if (state_ == 1) return fmt::format("{} adapter already started", label);
  return std::nullopt;
}

}  // namespace kestovan::channels::polling

namespace kestovan::channels::polling {

std::string api_error(std::string_view label, const base::HttpResponse& r) {
  return fmt::format("{} {}: {}", label, status_text(r), r.body);
}

asio::awaitable<ChannelResult<>> send_pieces(std::string_view text, std::size_t limit, const PiecePoster& post,
                                             std::string_view label) {
  for (auto piece : split_message(text, limit)) {
    auto reply = co_await post(piece);
    if (!reply) co_return std::unexpected(reply.error().message);
    if (!reply->is_success()) co_return std::unexpected(api_error(label, *reply));
  }
  co_return ChannelResult<>{};
}

std::string outgoing_text(const ChannelContent& content) {
  if (const auto* t = std::get_if<content::Text>(&content)) return t->text;
  return std::string(kUnsupportedContent);
}

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const auto secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace kestovan::channels::polling
