#include "adapters/google_chat/google_chat_adapter.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

std::optional<std::string> gc_string(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A request's header lines and the whole read are bounded: a caller that trickles bytes or
// sends endless headers is cut off.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::chrono::seconds kReadLimit{15};
constexpr std::string_view kFixedAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

}  // namespace

struct GoogleChatAdapter::Shared {
  // -1 until the listener has bound, then its port, or 0 when binding failed.
  base::WatchSender<int> bound = base::watch_channel(-1).first;
};

ChannelResult<std::string> build_signed_jwt(const std::string& client_email, const std::string& token_uri,
                                            const std::string& private_key_pem) {
  const auto iat = hooks::now_millis() / 1000;
  // nlohmann's default object keeps its members in name order, as the assertion wants.
  const json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  const json claims = {
      {"aud", token_uri},
      {"exp", iat + 3600},
      {"iat", iat},
      {"iss", client_email},
      {"scope", "https://www.googleapis.com/auth/chat.bot https://www.googleapis.com/auth/chat.messages"},
      {"sub", client_email}};
  const std::string input = hooks::base64url_encode(header.dump()) + "." + hooks::base64url_encode(claims.dump());
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!key) return std::unexpected("Failed to load private key: " + openssl_error());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) return std::unexpected("Failed to sign the token request: " + openssl_error());
  return input + "." + hooks::base64url_encode(sig);
}

std::optional<ChannelMessage> google_chat_message(const json& event, const std::vector<std::string>& spaces) {
  if (gc_string(event, "type") != "MESSAGE") return std::nullopt;
  const json message = event.contains("message") ? event["message"] : json();
  const std::string text = gc_string(message, "text").value_or("");
  if (text.empty()) return std::nullopt;
  const json space = event.contains("space") ? event["space"] : json();
  const std::string space_name = gc_string(space, "name").value_or("");
  if (!spaces.empty() && std::find(spaces.begin(), spaces.end(), space_name) == spaces.end()) return std::nullopt;
  const json sender = message.is_object() && message.contains("sender") ? message["sender"] : json();

  ChannelMessage msg;
  msg.channel = ChannelType::custom("google_chat");
  msg.platform_message_id = gc_string(message, "name").value_or("");
  msg.sender = ChannelUser{.platform_id = space_name,
                           .display_name = gc_string(sender, "displayName").value_or("unknown"),
                           .internal_user_id = std::nullopt};
  msg.content = hooks::inbound_content(text);
  msg.timestamp = base::Timestamp::now();
  msg.is_group = gc_string(space, "type").value_or("ROOM") != "DM";
  if (message.is_object() && message.contains("thread")) msg.thread_id = gc_string(message["thread"], "name");
  const std::string sender_id = gc_string(sender, "name").value_or("unknown");
  msg.metadata["sender_id"] = sender_id;
  if (msg.is_group) msg.metadata[std::string(kMetaSenderUserId)] = sender_id;
  return msg;
}

namespace {

struct ConnectionPlan {
  hooks::InboundQueue queue;
  std::vector<std::string> spaces;
  std::chrono::milliseconds queue_wait;
};

asio::awaitable<void> read_one_request(tcp::socket& socket, const ConnectionPlan& plan) {
  asio::streambuf buf(kMaxHeaderBytes + kGoogleChatBodyLimit);
  // Request line, then headers up to the empty line, within the header bound.
  std::size_t length = 0;
  bool first = true;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (buf.size() > kMaxHeaderBytes + kGoogleChatBodyLimit) co_return;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    if (first) {
      first = false;
      continue;
    }
    std::string_view trimmed = base::utf8::trim(line);
    if (trimmed.empty()) break;
    for (std::string_view prefix : {"Content-Length:", "content-length:"}) {
      if (!trimmed.starts_with(prefix)) continue;
      std::string_view value = base::utf8::trim(trimmed.substr(prefix.size()));
      std::size_t parsed = 0;
      auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (err == std::errc() && end == value.data() + value.size()) length = parsed;
    }
  }
  const std::size_t want = std::min(length, kGoogleChatBodyLimit);
  if (buf.size() < want) {
    auto [ec, n] = co_await asio::async_read(socket, buf, asio::transfer_exactly(want - buf.size()),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  std::string body(asio::buffers_begin(buf.data()),
                   asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(want));
  // The platform gets its answer before the event is looked at.
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kFixedAnswer.data(), kFixedAnswer.size()),
                                              asio::as_tuple(asio::use_awaitable));
  (void)wec;
  (void)wn;
  json event = json::parse(body, nullptr, false);
  if (event.is_discarded() || base::json_too_deep(event)) co_return;
  if (auto msg = google_chat_message(event, plan.spaces))
    (void)co_await hooks::enqueue(plan.queue, std::move(*msg), plan.queue_wait);
}

asio::awaitable<void> connection_task(tcp::socket socket, ConnectionPlan plan) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
  asio::steady_timer limit(ex, kReadLimit);
  (void)co_await (read_one_request(socket, plan) || limit.async_wait(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> wait_shutdown(base::WatchReceiver<bool> shutdown) { (void)co_await shutdown.changed(); }

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ConnectionPlan plan) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      log()->warn("Google Chat: accept error: {}", ec.message());
      continue;
    }
    auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
    asio::co_spawn(ex, connection_task(std::move(socket), plan), asio::detached);
  }
}

asio::awaitable<void> listener_task(std::shared_ptr<GoogleChatAdapter::Shared> shared, std::string bind_address,
                                    std::uint16_t port, ConnectionPlan plan, base::WatchReceiver<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(bind_address, ec);
  if (!ec) {
    const tcp::endpoint at(address, port);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    log()->warn("Google Chat: failed to bind webhook on port {}: {}", port, ec.message());
    shared->bound.send(0);
    co_return;
  }
  const auto local = acceptor.local_endpoint();
  log()->info("Google Chat webhook listener bound on {}:{}", local.address().to_string(), local.port());
  shared->bound.send(local.port());
  if (!shutdown.has_changed()) {
    (void)co_await (accept_loop(acceptor, plan) || wait_shutdown(shutdown));
  }
  log()->info("Google Chat adapter shutting down");
  acceptor.close(ec);
}

}  // namespace

GoogleChatAdapter::GoogleChatAdapter(std::string service_account_key, std::vector<std::string> space_ids,
                                     std::uint16_t webhook_port, hooks::HookOptions options,
                                     hooks::TokenCache::Clock clock)
    : key_(std::move(service_account_key)),
      space_ids_(std::move(space_ids)),
      port_(webhook_port),
      api_base_(hooks::endpoint(options, "google_chat", "https://chat.googleapis.com")),
      default_token_uri_(hooks::endpoint(options, "google_chat", "https://oauth2.googleapis.com/token")),
      frame_("Google Chat", std::move(options), "127.0.0.1"),
      client_(hooks::make_client(frame_.options())),
      tokens_(std::move(clock)),
      shared_(std::make_shared<Shared>()) {}

asio::awaitable<std::optional<std::uint16_t>> GoogleChatAdapter::bound_port() const {
  auto rx = shared_->bound.subscribe();
  const int port = co_await rx.wait_for([](int p) { return p >= 0; });
  if (port <= 0) co_return std::nullopt;
  co_return static_cast<std::uint16_t>(port);
}

asio::awaitable<ChannelResult<hooks::FetchedToken>> GoogleChatAdapter::fetch_token() {
  json key = json::parse(key_.value(), nullptr, false);
  if (key.is_discarded()) co_return std::unexpected(std::string("Invalid service account JSON: not JSON"));
  auto email = gc_string(key, "client_email");
  if (!email) co_return std::unexpected(std::string("service account JSON missing 'client_email'"));
  auto pem = gc_string(key, "private_key");
  if (!pem) co_return std::unexpected(std::string("service account JSON missing 'private_key'"));
  base::SecretText private_key(std::move(*pem));
  const std::string token_uri = gc_string(key, "token_uri").value_or(default_token_uri_);
  auto jwt = build_signed_jwt(*email, token_uri, private_key.value());
  if (!jwt) co_return std::unexpected(jwt.error());
  base::HttpRequest request;
  request.method = "POST";
  request.url = token_uri;
  request.header("Content-Type", "application/x-www-form-urlencoded");
  request.body = "grant_type=" + hooks::url_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                 "&assertion=" + hooks::url_encode(*jwt);
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected("Token request failed: " + response.error().message);
  if (!response->is_success()) co_return std::unexpected(hooks::api_error("Google token endpoint error", *response));
  json answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) co_return std::unexpected(std::string("Failed to parse token response: not JSON"));
  auto token = gc_string(answer, "access_token");
  if (!token) co_return std::unexpected(std::string("Token response missing 'access_token'"));
  std::int64_t lifetime = 3600;
  if (answer.contains("expires_in") && answer["expires_in"].is_number_integer() &&
      (answer["expires_in"].is_number_unsigned() || answer["expires_in"].get<std::int64_t>() >= 0))
    lifetime = std::min<std::int64_t>(answer["expires_in"].get<std::int64_t>(), 10LL * 365 * 24 * 3600);
  log()->info("Google Chat: refreshed OAuth2 access token (expires in {}s)", lifetime);
  co_return hooks::FetchedToken{std::move(*token), std::chrono::seconds(lifetime)};
}

asio::awaitable<ChannelResult<std::string>> GoogleChatAdapter::get_access_token() {
  auto token = co_await tokens_.get([this] { return fetch_token(); });
  co_return token;
}

asio::awaitable<ChannelResult<ChannelStream>> GoogleChatAdapter::start() {
  json key = json::parse(key_.value(), nullptr, false);
  if (key.is_discarded())
    co_return std::unexpected(
        std::string("Invalid service account key: the value is not JSON (the variable must hold the key's JSON itself, "
                    "not a path)"));
  if (auto claimed = frame_.claim_start(); !claimed) co_return std::unexpected(claimed.error());
  log()->info("Google Chat adapter starting webhook listener on port {}", port_);
  log()->info(
      "Google Chat: events carry nothing this adapter checks, so its listener binds {}; point the app at a "
      "local HTTPS proxy in front of it",
      frame_.bind_address());
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  ConnectionPlan plan{std::move(tx), space_ids_, frame_.options().queue_wait};
  auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
  asio::co_spawn(ex, listener_task(shared_, frame_.bind_address(), port_, std::move(plan), frame_.shutdown()),
                 asio::detached);
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> GoogleChatAdapter::stop() {
  frame_.stop();
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> GoogleChatAdapter::api_send_message(const std::string& space, std::string_view text) {
  auto token = co_await get_access_token();
  if (!token) co_return std::unexpected(token.error());
  for (auto piece : split_message(text, kGoogleChatSplitLimit)) {
    const json body = {{"text", piece}};
    auto request = base::HttpRequest::post_json(fmt::format("{}/v1/{}/messages", api_base_, space), body.dump());
    request.header("Authorization", "Bearer " + *token, true);
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(response.error().message);
    if (!response->is_success()) co_return std::unexpected(hooks::api_error("Google Chat API error", *response));
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> GoogleChatAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* t = std::get_if<content::Text>(&content);
  const std::string text = t ? t->text : "(Unsupported content type)";
  auto done = co_await api_send_message(user.platform_id, text);
  co_return done;
}

std::optional<BuiltAdapter> build_google_chat_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.google_chat;
  auto key = read(cfg.service_account_env, "Google Chat");
  if (!key) return std::nullopt;
  return BuiltAdapter{std::make_shared<GoogleChatAdapter>(std::move(*key), cfg.space_ids, cfg.webhook_port),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
