#include "adapters/threema/threema_adapter.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const std::string* threema_param(const ThreemaParams& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> threema_int(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

struct ThreemaHook {
  std::string own_id;
  base::SecretText secret;
  std::shared_ptr<hooks::DedupCache> seen;
  std::chrono::milliseconds queue_wait;
};

const WebhookResponse kThreemaOk{.status = 200, .body = {}};

asio::awaitable<WebhookResponse> threema_callback(std::shared_ptr<const ThreemaHook> hook, hooks::InboundQueue queue,
                                                  WebhookRequest request) {
  const ThreemaParams params =
      threema_params(base::utf8::sanitize(request.body), base::ascii_lower(request.header("content-type").value_or("")));
  if (auto checked = check_threema_callback(params, hook->secret.value(), hooks::now_millis() / 1000); !checked) {
    log()->debug("Threema: callback refused: {}", checked.error());
    co_return kThreemaOk;
  }
  // A replayed callback carries an id already seen.
  const std::string* id = threema_param(params, "messageId");
  if (hook->seen->check_and_insert(*id)) {
    log()->debug("Threema: callback refused: {}", "message id already seen");
    co_return kThreemaOk;
  }
  auto msg = parse_threema_webhook(params, hook->own_id);
  if (!msg) co_return kThreemaOk;
  const auto queued = co_await hooks::enqueue(queue, std::move(*msg), hook->queue_wait);
  if (queued == hooks::Queued::Full) co_return hooks::busy_response();
  co_return kThreemaOk;
}

hooks::HookOptions threema_options(hooks::HookOptions o) {
  o.body_limit = std::min(o.body_limit, kThreemaBodyLimit);
  return o;
}

}  // namespace

ThreemaParams threema_params(std::string_view body, std::string_view content_type) {
  ThreemaParams out;
  if (content_type.find("application/json") != std::string_view::npos) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || base::json_too_deep(j)) return {};
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) return {};
      out[k] = v.get<std::string>();
    }
    return out;
  }
  auto pairs = hooks::query_pairs("?" + std::string(body));
  if (!pairs) return {};
  for (auto& [k, v] : *pairs) out[base::utf8::sanitize(k)] = base::utf8::sanitize(v);
  return out;
}

std::string threema_mac(const ThreemaParams& p, std::string_view secret) {
  std::string data;
  for (const char* key : {"from", "to", "messageId", "date", "nonce", "box"}) {
    if (const auto* v = threema_param(p, key)) data += *v;
  }
  return hooks::hex_encode(hooks::hmac_sha256(secret, data));
}

std::expected<void, std::string> check_threema_callback(const ThreemaParams& p, std::string_view secret,
                                                        std::int64_t now_seconds) {
  const auto* mac = threema_param(p, "mac");
  if (!mac) return std::unexpected(std::string("no mac"));
  auto given = hooks::hex_decode(*mac);
  auto want = hooks::hex_decode(threema_mac(p, secret));
  if (!given || given->size() != 32 || !hooks::same_bytes(*given, *want)) return std::unexpected(std::string("bad mac"));
  const auto* date = threema_param(p, "date");
  const auto when = date ? threema_int(*date) : std::nullopt;
  if (!when || *when < now_seconds - kThreemaDateWindowSeconds || *when > now_seconds + kThreemaDateWindowSeconds)
    return std::unexpected(std::string("date outside the window"));
  const auto* id = threema_param(p, "messageId");
  if (!id || id->empty()) return std::unexpected(std::string("no message id"));
  return {};
}

std::optional<ChannelMessage> parse_threema_webhook(const ThreemaParams& p, std::string_view own_id) {
  const auto* from = threema_param(p, "from");
  if (!from) return std::nullopt;
  const auto* text = threema_param(p, "text");
  if (!text) text = threema_param(p, "body");
  if (!text || *from == own_id || text->empty()) return std::nullopt;
  ChannelMessage msg;
  msg.channel = ChannelType::custom("threema");
  const auto* id = threema_param(p, "messageId");
  msg.platform_message_id = id ? *id : std::string();
  msg.sender = ChannelUser{.platform_id = *from, .display_name = *from, .internal_user_id = std::nullopt};
  msg.content = hooks::inbound_content(*text);
  msg.timestamp = base::Timestamp::now();
  msg.is_group = false;
  if (const auto* nonce = threema_param(p, "nonce")) msg.metadata["nonce"] = *nonce;
  if (const auto* mac = threema_param(p, "mac")) msg.metadata["mac"] = *mac;
  return msg;
}

ThreemaAdapter::ThreemaAdapter(std::string threema_id, std::string secret, std::uint16_t webhook_port,
                               hooks::HookOptions options)
    : threema_id_(std::move(threema_id)),
      secret_(hooks::trimmed_secret(std::move(secret))),
      port_(webhook_port),
      api_base_(hooks::endpoint(options, "threema", "https://msgapi.threema.ch")),
      frame_("Threema", threema_options(std::move(options))),
      client_(hooks::make_client(frame_.options())) {
  while (api_base_.ends_with('/')) api_base_.pop_back();
}

asio::awaitable<ChannelResult<std::uint64_t>> ThreemaAdapter::validate() {
  auto request = base::HttpRequest::get(fmt::format("{}/credits?from={}&secret={}", api_base_,
                                                    hooks::url_encode(threema_id_), hooks::url_encode(secret_.value())));
  auto response = co_await client_.send(std::move(request));
  // The client's error never carries the URL, whose query holds the secret.
  if (!response) co_return std::unexpected(response.error().message);
  if (!response->is_success()) co_return std::unexpected(std::string("Threema Gateway authentication failed"));
  std::string_view body = base::utf8::trim(response->body);
  if (body.starts_with('+')) body.remove_prefix(1);
  std::uint64_t credits = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), credits);
  if (ec != std::errc() || end != body.data() + body.size()) credits = 0;
  co_return credits;
}

asio::awaitable<ChannelResult<ChannelStream>> ThreemaAdapter::start() {
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  auto credits = co_await validate();
  if (!credits) co_return std::unexpected(credits.error());
  log()->info("Threema Gateway adapter authenticated (ID: {}, credits: {})", threema_id_, *credits);
  auto hook = std::make_shared<const ThreemaHook>(ThreemaHook{threema_id_, secret_, seen_, frame_.options().queue_wait});
  // Named first: g++ 12 mishandles temporaries beside a co_await.
  hooks::RouteSetup routes = [hook](WebhookListener& server, const hooks::InboundQueue& q) {
    server.route("POST", "*", [hook, q](WebhookRequest r) { return threema_callback(hook, q, std::move(r)); });
  };
  auto stream = co_await frame_.launch(port_, std::move(routes));
  co_return std::move(stream);
}

asio::awaitable<ChannelResult<>> ThreemaAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> ThreemaAdapter::api_send_message(const std::string& to, std::string_view text) {
  for (auto piece : split_message(text, kThreemaSplitLimit)) {
    const std::string form = "from=" + hooks::url_encode(threema_id_) + "&to=" + hooks::url_encode(to) +
                             "&secret=" + hooks::url_encode(secret_.value()) + "&text=" + hooks::url_encode(piece);
    base::HttpRequest request;
    request.method = "POST";
    request.url = api_base_ + "/send_simple";
    request.body = form;
    request.header("Content-Type", "application/x-www-form-urlencoded");
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success()) co_return std::unexpected(hooks::api_error("Threema API error", *response));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> ThreemaAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* t = std::get_if<content::Text>(&content);
  const std::string text = t ? t->text : std::string("(Unsupported content type)");
  auto done = co_await api_send_message(user.platform_id, text);
  co_return done;
}

std::optional<BuiltAdapter> build_threema_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.threema;
  auto secret = read(cfg.secret_env, "Threema");
  if (!secret) return std::nullopt;
  return BuiltAdapter{std::make_shared<ThreemaAdapter>(cfg.threema_id, std::move(*secret), cfg.webhook_port),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
