#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "adapters/adapter_io.hpp"
#include "adapters/mqtt/mqtt_adapter.hpp"
#include "support/chat_servers.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::channels::adapters {
namespace {

using testing::AdapterIo;
using testing::text_of;

TEST(MqttAdapter, BrokerUrls) {
  struct Case {
    std::string url;
    bool use_tls;
    std::optional<MqttBroker> broker;
  };
  const std::vector<Case> cases = {
      {"broker", false, MqttBroker{"broker", 1883, false}},
      {"broker", true, MqttBroker{"broker", 8883, true}},
      {" ssl://broker ", false, MqttBroker{"broker", 8883, true}},
      {"tcp://broker:1884", true, MqttBroker{"broker", 1884, false}},
      {"broker:+1883", false, MqttBroker{"broker", 1883, false}},
      {"mqtt://broker", false, std::nullopt},
      {"broker:abc", false, std::nullopt},
      {"broker:", false, std::nullopt},
      {"broker:70000", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = parse_broker_url(c.url, c.use_tls);
    ASSERT_EQ(b.has_value(), c.broker.has_value()) << c.url;
    if (!b) continue;
    EXPECT_EQ(b->host, c.broker->host);
    EXPECT_EQ(b->port, c.broker->port);
    EXPECT_EQ(b->tls, c.broker->tls);
  }
  EXPECT_EQ(parse_broker_url("mqtt://broker", false).error(), "Unsupported MQTT URL scheme: mqtt://broker");
}

TEST(MqttAdapter, PayloadsAndSettings) {
  EXPECT_EQ(MqttAdapter::parse_payload(R"({"text":"hi","x":1})"), "hi");
  EXPECT_EQ(MqttAdapter::parse_payload(R"({"text":5})"), R"({"text":5})");
  EXPECT_EQ(MqttAdapter::parse_payload("plain"), "plain");
  EXPECT_EQ(MqttAdapter::parse_payload(""), std::nullopt);
  EXPECT_EQ(MqttAdapter::parse_payload("\xff\xfe"), std::nullopt);
  MqttAdapter five("b", "", "in", "", std::nullopt, std::nullopt, false, 60, true, 5);
  EXPECT_EQ(five.qos(), 1);
  EXPECT_EQ(five.publish_topic(), "in");
  AdapterIo io;
  auto before = io.run(five.send(ChannelUser{}, content::Text{"x"}));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "MQTT client not connected");
  MqttAdapter bad("mqtts://b", "", "in", "", std::nullopt, std::nullopt, false, 60, true, 1);
  EXPECT_EQ(io.run(bad.start()).error(), "Unsupported MQTT URL scheme: mqtts://b");
}

struct MqttBrokerFixture : ::testing::Test {
  kestovan::test::TempDir dir;
  kestovan::test::MosquittoServer broker{dir.path(), "bot", "s3cret"};
  std::uint16_t port = broker.port();
  AdapterIo io;
  void publish(const std::string& topic, const std::string& message, bool retain = false) {
    ASSERT_TRUE(broker.publish(topic, message, retain));
  }
  std::future<std::string> subscribe(const std::string& topic, int count) { return broker.subscribe(topic, count); }
};

TEST_F(MqttBrokerFixture, MessagesAreAnsweredOnThePublishTopicOnce) {
  ASSERT_TRUE(broker.ready());
  // Retained, so the adapter gets it whenever its subscription lands.
  publish("kestovan/chat", "/help me now", true);
  MqttAdapter adapter("tcp://127.0.0.1:" + std::to_string(port), "", "kestovan/chat", "", "bot", "s3cret", false, 30,
                      true, 1);
  auto stream = io.run(adapter.start());
  ASSERT_TRUE(stream) << stream.error();
  auto m = io.next(*stream);
  auto watcher = subscribe("kestovan/chat", 3);  // the retained one, the answer, the next question
  ASSERT_TRUE(m);
  EXPECT_EQ(m->content, ChannelContent(content::Command{"help", {"me", "now"}}));
  EXPECT_EQ(m->channel, ChannelType(ChannelType::Kind::Mqtt));
  EXPECT_EQ(m->metadata.at("topic"), "kestovan/chat");
  EXPECT_EQ(m->metadata.at("qos"), 1);

  ASSERT_TRUE(io.run(adapter.send(m->sender, content::Text{"the answer"})));
  publish("kestovan/chat", R"({"text":"second"})");
  // The adapter's own answer is not taken as a question.
  auto second = io.next(*stream);
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(*second), "second");
  EXPECT_NE(watcher.get().find("the answer"), std::string::npos);

  io.run(adapter.stop());
  io.drain(*stream);
  EXPECT_EQ(io.run(adapter.send(ChannelUser{}, content::Text{"late"})).error(), "MQTT client not connected");
}

}  // namespace
}  // namespace kestovan::channels::adapters
