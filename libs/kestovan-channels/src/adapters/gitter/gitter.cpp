#include "adapters/gitter/gitter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::size_t kGitterPieceBytes = 4096;
constexpr auto kGitterRefusedCeiling = 120s;
constexpr auto kGitterEndedCeiling = 60s;
// The stream's answer head; its body then stays open as long as the server keeps it.
constexpr auto kGitterStreamHead = 30s;

struct GitterTask {
  std::string stream_base;
  std::string room_id;
  base::SecretText token;
  std::string own_name;
  polling::Sleep sleep;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> out;
};

ChannelMessage gitter_message(GitterLine line, const std::string& room_id, const std::string& own_name) {
  const bool mentioned = social::names_account(line.text, "@" + own_name);
  ChannelMessage m;
  m.channel = ChannelType::custom("gitter");
  m.platform_message_id = std::move(line.id);
  m.sender = ChannelUser{
      .platform_id = std::move(line.username), .display_name = std::move(line.display_name), .internal_user_id = {}};
  m.content = slash_content(std::move(line.text), true);
  m.timestamp = base::Timestamp::now();
  m.is_group = true;
  m.metadata["room_id"] = room_id;
  m.metadata[std::string(kMetaWasMentioned)] = mentioned;
  return m;
}

// Reads one open stream; true when it is to be opened again.
asio::awaitable<bool> read_gitter_stream(GitterTask& t, base::HttpStream& stream) {
  social::LineHandler on_line = [&t](std::string raw) -> asio::awaitable<bool> {
    const auto line = base::utf8::trim(raw);
    if (line.empty()) co_return true;  // the stream's keep-alive
    auto parsed = GitterAdapter::parse_stream_message(line);
    if (!parsed || parsed->username == t.own_name) co_return true;
    auto message = gitter_message(std::move(*parsed), t.room_id, t.own_name);
    co_return co_await t.out.send(std::move(message));
  };
  const auto outcome = co_await social::read_stream_lines(stream, t.stop, on_line);
  switch (outcome.end) {
    case social::StreamEnd::Stopped:
      log()->info("Gitter adapter shutting down");
      co_return false;
    case social::StreamEnd::Closed:
      co_return false;
    case social::StreamEnd::Failed:
      log()->warn("Gitter: stream read error: {}", outcome.error);
      co_return true;
    case social::StreamEnd::Ended:
      log()->info("Gitter: stream ended, reconnecting...");
      co_return true;
  }
  co_return true;
}

asio::awaitable<void> run_gitter(GitterTask t) {
  auto http = social::stream_client(kGitterStreamHead);
  std::chrono::milliseconds backoff = 1s;
  // The back-off may last minutes: a stop ends it at once.
  auto pause = [&]() { return polling::pause_unless_stopped(t.sleep, t.stop, backoff); };
  for (;;) {
    if (stop_seen(t.stop)) {
      log()->info("Gitter streaming loop stopped");
      co_return;
    }
    auto req = base::HttpRequest::get(t.stream_base + "/v1/rooms/" + t.room_id + "/chatMessages");
    social::add_bearer(req, t.token);
    req.header("Accept", "application/json");
    auto opened = co_await http.open(std::move(req));
    if (!opened) {
      log()->warn("Gitter: stream connection error: {}, backing off {}", opened.error().message,
                  seconds_text(backoff));
      if (!co_await pause()) break;
      backoff = doubled(backoff, kGitterRefusedCeiling);
      continue;
    }
    if (opened->status() < 200 || opened->status() >= 300) {
      log()->warn("Gitter: stream returned HTTP {}", status_text(opened->status()));
      opened->cancel();
      if (!co_await pause()) break;
      backoff = doubled(backoff, kGitterRefusedCeiling);
      continue;
    }
    backoff = 1s;
    log()->info("Gitter: streaming connection established for room {}", t.room_id);
    const bool again = co_await read_gitter_stream(t, *opened);
    if (!again) co_return;
    if (stop_seen(t.stop)) continue;
    if (!co_await pause()) break;
    backoff = doubled(backoff, kGitterEndedCeiling);
  }
  log()->info("Gitter adapter shutting down");
}

}  // namespace

GitterAdapter::GitterAdapter(std::string token, std::string room_id, social::SocialOptions options)
    : token_(std::move(token)),
      room_id_(std::move(room_id)),
      options_(std::move(options)),
      api_base_(social::trim_trailing_slashes(options_.api_base.value_or(platform_endpoint("gitter", kGitterApiHost)))),
      stream_base_(social::trim_trailing_slashes(
          options_.stream_base.value_or(platform_endpoint("gitter", kGitterStreamHost)))),
      http_(social::request_client()) {}

std::optional<GitterLine> GitterAdapter::parse_stream_message(std::string_view line) {
  auto j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto id = polling::get_str(j, "id");
  auto text = polling::get_str(j, "text");
  const json* from = polling::get_obj(j, "fromUser");
  auto username = from ? polling::get_str(*from, "username") : std::nullopt;
  if (!id || !text || !username || text->empty()) return std::nullopt;
  auto display = polling::str_or(*from, "displayName", *username);
  return GitterLine{std::move(*id), std::move(*text), std::move(*username), std::move(display)};
}

asio::awaitable<ChannelResult<ChannelStream>> GitterAdapter::start() {
  auto req = base::HttpRequest::get(api_base_ + "/v1/user");
  social::add_bearer(req, token_);
  auto res = co_await http_.send(std::move(req));
  if (!res) co_return std::unexpected(res.error().message);
  if (!res->is_success()) co_return std::unexpected("Gitter auth failed (HTTP " + polling::status_text(*res) + ")");
  std::string parse_error;
  auto me = polling::parse_json(res->body, &parse_error);
  if (!me) co_return std::unexpected(parse_error);
  std::string own_name = "unknown";
  if (me->is_array() && !me->empty()) own_name = polling::str_or(me->front(), "username", "unknown");

  std::string room_name;
  auto room_req = base::HttpRequest::get(api_base_ + "/v1/rooms/" + room_id_);
  social::add_bearer(room_req, token_);
  if (auto room = co_await http_.send(std::move(room_req)); room && room->is_success()) {
    if (auto j = polling::parse_json(room->body)) room_name = polling::str_or(*j, "name", "unknown-room");
  }
  log()->info("Gitter adapter authenticated as {} in room {}", own_name, room_name);

  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  GitterTask task{.stream_base = stream_base_,
                  .room_id = room_id_,
                  .token = token_,
                  .own_name = std::move(own_name),
                  .sleep = options_.sleep,
                  .stop = shutdown_.subscribe(),
                  .out = std::move(tx)};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_gitter(std::move(task)), asio::detached);
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> GitterAdapter::send(const ChannelUser&, ChannelContent content) {
  const auto text = reply_text(content);
  for (auto piece : split_message(text, kGitterPieceBytes)) {
    auto req = base::HttpRequest::post_json(api_base_ + "/v1/rooms/" + room_id_ + "/chatMessages",
                                            json{{"text", piece}}.dump());
    social::add_bearer(req, token_);
    auto res = co_await http_.send(std::move(req));
    if (!res) co_return std::unexpected(res.error().message);
    if (!res->is_success()) co_return std::unexpected(social::refused("Gitter API error", *res));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> GitterAdapter::stop() {
  shutdown_.raise();
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_gitter_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.gitter;
  auto token = read(cfg.token_env, "Gitter");
  if (!token || token->empty()) return std::nullopt;
  return BuiltAdapter{std::make_shared<adapters::GitterAdapter>(std::move(*token), cfg.room_id), cfg.default_agent};
}

}  // namespace kestovan::channels
