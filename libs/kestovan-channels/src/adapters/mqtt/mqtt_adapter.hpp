#pragma once
// Agents on an MQTT broker: every message published on the subscribe topic becomes a chat
// message, replies are published as plain text on the publish topic. libmosquitto's own
// thread holds the connection and reconnects with a doubling delay; the adapter's own
// publishes are recognised when they come back and dropped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "adapters/common/runtime.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

struct MqttBroker {
  std::string host;
  std::uint16_t port = 1883;
  bool tls = false;
};

// "tcp://h:1", "ssl://h", "h:1884" or "h"; other schemes and bad ports are errors.
std::expected<MqttBroker, std::string> parse_broker_url(std::string_view url, bool use_tls);

struct MqttSession;

class MqttAdapter : public ChannelAdapter {
 public:
  MqttAdapter(std::string broker_url, std::string client_id, std::string subscribe_topic, std::string publish_topic,
              std::optional<std::string> username, std::optional<std::string> password, bool use_tls,
              std::uint16_t keep_alive_secs, bool clean_session, std::uint8_t qos);
  ~MqttAdapter() override;

  std::string name() const override { return "mqtt"; }
  ChannelType channel_type() const override { return ChannelType::Kind::Mqtt; }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  static std::optional<std::string> parse_payload(std::string_view payload);
  int qos() const { return qos_; }
  const std::string& publish_topic() const { return publish_topic_; }

 private:
  std::string broker_url_;
  std::string client_id_;
  std::string subscribe_topic_;
  std::string publish_topic_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  bool use_tls_;
  std::uint16_t keep_alive_;
  bool clean_session_;
  int qos_;
  ShutdownSignal shutdown_;
  std::mutex session_mu_;
  std::shared_ptr<MqttSession> session_;
};

}  // namespace kestovan::channels::adapters
