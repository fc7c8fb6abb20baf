#include "adapters/mqtt/mqtt_adapter.hpp"

#include <mosquitto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMqttPieceBytes = 4096;
constexpr std::size_t kOwnPayloadsPerTopic = 64;
constexpr auto kMqttAckLimit = 10s;

void init_mosquitto_once() {
  static const int done = [] { return mosquitto_lib_init(); }();
  (void)done;
}

}  // namespace

// What libmosquitto's thread and the adapter's coroutines share.
struct MqttSession {
  mosquitto* client = nullptr;
  std::string subscribe_topic;
  int qos = 1;

  std::mutex mu;
  std::condition_variable room;  // inbound hand-off has room, or the session stops
  bool connected = false;
  bool stopped = false;
  std::deque<ChannelMessage> inbound;
  // Own payloads per topic, oldest first, so their echo is dropped once.
  std::map<std::string, std::deque<std::string>> own;
  // Publishes waiting for the broker's acknowledgement, and acknowledgements that came
  // before their publish was recorded.
  std::map<int, base::WatchSender<bool>> waiting;
  std::set<int> acked_early;
  base::WatchSender<std::uint64_t> arrived = base::watch_channel<std::uint64_t>(0).first;

  ~MqttSession() {
    if (client) {
      {
        std::lock_guard lock(mu);
        stopped = true;
      }
      room.notify_all();
      mosquitto_disconnect(client);
      mosquitto_loop_stop(client, false);
      mosquitto_destroy(client);
    }
  }

  void remember_own(const std::string& topic, std::string payload) {
    auto& q = own[topic];
    q.push_back(std::move(payload));
    while (q.size() > kOwnPayloadsPerTopic) q.pop_front();
  }
  bool take_own(const std::string& topic, const std::string& payload) {
    auto it = own.find(topic);
    if (it == own.end()) return false;
    auto found = std::find(it->second.begin(), it->second.end(), payload);
    if (found == it->second.end()) return false;
    it->second.erase(found);
    return true;
  }
};

namespace {

MqttSession* session_of(void* user) { return static_cast<MqttSession*>(user); }

void on_connect(mosquitto* m, void* user, int rc) {
  auto* s = session_of(user);
  if (rc != 0) {
    log()->warn("MQTT connection error: {}", mosquitto_connack_string(rc));
    return;
  }
  {
    std::lock_guard lock(s->mu);
    s->connected = true;
  }
  log()->info("MQTT connected to broker");
  // Again on every connection: a clean session forgets the subscription when it drops.
  mosquitto_subscribe(m, nullptr, s->subscribe_topic.c_str(), s->qos);
}

void on_disconnect(mosquitto*, void* user, int rc) {
  auto* s = session_of(user);
  {
    std::lock_guard lock(s->mu);
    s->connected = false;
  }
  if (rc != 0) log()->warn("MQTT disconnected from broker");
}

void on_publish(mosquitto*, void* user, int mid) {
  auto* s = session_of(user);
  std::lock_guard lock(s->mu);
  if (auto it = s->waiting.find(mid); it != s->waiting.end()) {
    it->second.send(true);
    s->waiting.erase(it);
  } else {
    s->acked_early.insert(mid);
  }
}

void on_message(mosquitto*, void* user, const mosquitto_message* msg) {
  auto* s = session_of(user);
  if (!msg->topic || s->subscribe_topic != msg->topic) return;
  const std::string payload(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
  auto text = MqttAdapter::parse_payload(payload);
  if (!text || text->empty()) return;
  std::unique_lock lock(s->mu);
  if (s->take_own(msg->topic, payload)) return;  // our own reply coming back
  ChannelMessage m;
  m.channel = ChannelType::Kind::Mqtt;
  m.platform_message_id = std::to_string(msg->qos == 0 ? 0 : msg->mid);
  m.sender = ChannelUser{.platform_id = "mqtt-user", .display_name = "MQTT User", .internal_user_id = std::nullopt};
  m.content = slash_content(std::move(*text), true);
  m.timestamp = base::Timestamp::now();
  m.is_group = true;
  m.metadata["topic"] = std::string(msg->topic);
  m.metadata["qos"] = msg->qos;
  // The topic is the agents' inbox: everything on it is addressed to them.
  m.metadata[std::string(kMetaWasMentioned)] = true;
  // The bridge is slow: hold the client's thread, as a full queue holds any producer.
  s->room.wait(lock, [&] { return s->inbound.size() < kInboundQueueSize || s->stopped; });
  if (s->stopped) return;
  s->inbound.push_back(std::move(m));
  const auto n = s->arrived.borrow() + 1;
  lock.unlock();
  s->arrived.send(n);
}

struct MqttTask {
  std::shared_ptr<MqttSession> session;
  base::WatchReceiver<bool> stop;
  base::WatchReceiver<std::uint64_t> arrived;
  base::ChannelSender<ChannelMessage> out;
};

// Hands what the client's thread received to the inbound stream until the signal comes.
asio::awaitable<void> run_mqtt_pump(MqttTask t) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    for (;;) {
      std::optional<ChannelMessage> next;
      {
        std::lock_guard lock(t.session->mu);
        if (!t.session->inbound.empty()) {
          next = std::move(t.session->inbound.front());
          t.session->inbound.pop_front();
        }
      }
      if (!next) break;
      t.session->room.notify_all();
      if (!co_await t.out.send(std::move(*next))) {
        log()->info("MQTT receiver dropped, stopping");
        co_return;
      }
    }
    if (stop_seen(t.stop)) break;
    auto stop_wait = wait_stopped(t.stop);
    auto more = t.arrived.changed();
    auto first = co_await (std::move(stop_wait) || std::move(more));
    if (first.index() == 0) break;
  }
  log()->info("MQTT adapter shutting down");
  {
    std::lock_guard lock(t.session->mu);
    t.session->stopped = true;
  }
  t.session->room.notify_all();
  log()->info("MQTT event loop stopped");
}

}  // namespace

std::expected<MqttBroker, std::string> parse_broker_url(std::string_view url, bool use_tls) {
  auto trimmed = base::utf8::trim(url);
  MqttBroker b;
  std::string_view address = trimmed;
  if (trimmed.starts_with("tcp://")) {
    address.remove_prefix(6);
    b.port = 1883;
  } else if (trimmed.starts_with("ssl://")) {
    address.remove_prefix(6);
    b.port = 8883;
    b.tls = true;
  } else if (trimmed.find("://") != std::string_view::npos) {
    return std::unexpected("Unsupported MQTT URL scheme: " + std::string(trimmed));
  } else {
    b.tls = use_tls;
    b.port = use_tls ? 8883 : 1883;
  }
  address = base::utf8::trim(address);
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    b.host = std::string(address);
    return b;
  }
  b.host = std::string(address.substr(0, colon));
  auto digits = address.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected("invalid port number: '" + std::string(address.substr(colon + 1)) + "'");
  }
  b.port = port;
  return b;
}

std::optional<std::string> MqttAdapter::parse_payload(std::string_view payload) {
  if (payload.empty() || !base::utf8::is_valid(payload)) return std::nullopt;
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    if (auto t = j.find("text"); t != j.end() && t->is_string()) return t->get<std::string>();
  }
  return std::string(payload);
}

MqttAdapter::MqttAdapter(std::string broker_url, std::string client_id, std::string subscribe_topic,
                         std::string publish_topic, std::optional<std::string> username,
                         std::optional<std::string> password, bool use_tls, std::uint16_t keep_alive_secs,
                         bool clean_session, std::uint8_t qos)
    : broker_url_(std::move(broker_url)),
      client_id_(std::move(client_id)),
      subscribe_topic_(std::move(subscribe_topic)),
      publish_topic_(publish_topic.empty() ? subscribe_topic_ : std::move(publish_topic)),
      username_(std::move(username)),
      password_(std::move(password)),
      use_tls_(use_tls),
      keep_alive_(keep_alive_secs),
      clean_session_(clean_session),
      qos_(qos == 0   ? 0
           : qos == 2 ? 2
                      : 1) {}

MqttAdapter::~MqttAdapter() = default;

asio::awaitable<ChannelResult<ChannelStream>> MqttAdapter::start() {
  auto broker = parse_broker_url(broker_url_, use_tls_);
  if (!broker) co_return std::unexpected(broker.error());
  init_mosquitto_once();
  const std::string id = client_id_.empty() ? "duskwell-" + base::Uuid::v4().to_string() : client_id_;
  auto session = std::make_shared<MqttSession>();
  session->subscribe_topic = subscribe_topic_;
  session->qos = qos_;
  session->client = mosquitto_new(id.c_str(), clean_session_, session.get());
  if (!session->client) co_return std::unexpected(std::string("MQTT client could not be created"));
  mosquitto* m = session->client;
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_disconnect_callback_set(m, on_disconnect);
  mosquitto_publish_callback_set(m, on_publish);
  mosquitto_message_callback_set(m, on_message);
  mosquitto_reconnect_delay_set(m, 1, 60, true);
  if (username_ && password_) mosquitto_username_pw_set(m, username_->c_str(), password_->c_str());
  if (broker->tls) {
    // The broker's certificate and name are checked against the system's trust store, or
    // OpenSSL's SSL_CERT_FILE when set.
    const char* ca_file = std::getenv("SSL_CERT_FILE");
    const bool have_file = ca_file && *ca_file;
    if (int rc = mosquitto_tls_set(m, have_file ? ca_file : nullptr, have_file ? nullptr : "/etc/ssl/certs", nullptr,
                                   nullptr, nullptr);
        rc != MOSQ_ERR_SUCCESS) {
      co_return std::unexpected(std::string("MQTT TLS setup failed: ") + mosquitto_strerror(rc));
    }
  }
  log()->info("MQTT adapter connecting to {} (subscribe: {}, publish: {})", broker_url_, subscribe_topic_,
              publish_topic_);
  if (int rc = mosquitto_connect_async(m, broker->host.c_str(), broker->port, keep_alive_); rc != MOSQ_ERR_SUCCESS) {
    // The client's thread keeps trying.
    log()->warn("MQTT connection error: {}, backing off for {}", mosquitto_strerror(rc), "1s");
  }
  if (int rc = mosquitto_loop_start(m); rc != MOSQ_ERR_SUCCESS)
    co_return std::unexpected(std::string(mosquitto_strerror(rc)));
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  MqttTask task{
      .session = session, .stop = shutdown_.subscribe(), .arrived = session->arrived.subscribe(), .out = std::move(tx)};
  {
    std::lock_guard lock(session_mu_);
    session_ = session;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_mqtt_pump(std::move(task)), asio::detached);
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> MqttAdapter::send(const ChannelUser&, ChannelContent content) {
  std::string text;
  if (const auto* cmd = std::get_if<content::Command>(&content)) {
    text = "/" + cmd->name;
    for (const auto& a : cmd->args) text += " " + a;
  } else {
    text = reply_text(content);
  }
  std::shared_ptr<MqttSession> s;
  {
    std::lock_guard lock(session_mu_);
    s = session_;
  }
  const auto not_connected = std::string("MQTT client not connected");
  if (!s) co_return std::unexpected(not_connected);
  for (auto piece : split_message(text, kMqttPieceBytes)) {
    const std::string payload(piece);
    std::optional<base::WatchReceiver<bool>> ack;
    int mid = 0;
    {
      std::lock_guard lock(s->mu);
      if (!s->connected || s->stopped) co_return std::unexpected(not_connected);
      const int rc = mosquitto_publish(s->client, &mid, publish_topic_.c_str(), static_cast<int>(payload.size()),
                                       payload.data(), qos_, false);
      if (rc != MOSQ_ERR_SUCCESS) {
        log()->warn("MQTT publish error: {}", mosquitto_strerror(rc));
        co_return std::unexpected("Failed to send publish request: " + std::string(mosquitto_strerror(rc)));
      }
      if (publish_topic_ == subscribe_topic_) s->remember_own(publish_topic_, payload);
      if (qos_ > 0 && !s->acked_early.erase(mid)) {
        auto [ack_tx, ack_rx] = base::watch_channel(false);
        s->waiting.emplace(mid, std::move(ack_tx));
        ack.emplace(std::move(ack_rx));
      }
    }
    // At least once or exactly once: the reply counts as sent when the broker has it.
    if (!ack) continue;
    if (co_await sleep_unless_stopped(*ack, kMqttAckLimit)) {
      std::lock_guard lock(s->mu);
      s->waiting.erase(mid);
      co_return std::unexpected(std::string("MQTT publish not acknowledged in time"));
    }
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> MqttAdapter::stop() {
  shutdown_.raise();
  std::shared_ptr<MqttSession> s;
  {
    std::lock_guard lock(session_mu_);
    s = std::move(session_);
  }
  if (s) {
    {
      std::lock_guard lock(s->mu);
      s->stopped = true;
    }
    s->room.notify_all();
  }
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_mqtt_adapter(const types::ChannelsConfig& channels, const TokenReader&) {
  const auto& cfg = *channels.mqtt;
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name.empty()) return std::nullopt;
    auto v = types::process_env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  return BuiltAdapter{std::make_shared<adapters::MqttAdapter>(
                          cfg.broker_url, cfg.client_id, cfg.subscribe_topic, cfg.publish_topic, env(cfg.username_env),
                          env(cfg.password_env), cfg.use_tls, cfg.keep_alive_secs, cfg.clean_session, cfg.qos),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
