#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "adapters/adapter_io.hpp"
#include "adapters/mqtt/mqtt_adapter.hpp"
#include "support/local_server.hpp"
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

// mosquitto with a password file, and its own command-line clients as the other side.
struct MqttBrokerFixture : ::testing::Test {
  kestovan::test::TempDir dir;
  std::uint16_t port = kestovan::test::free_loopback_port();
  std::unique_ptr<kestovan::test::ServerProcess> broker;
  AdapterIo io;

  MqttBrokerFixture() {
    const auto passwd = (dir.path() / "passwd").string();
    std::system(("/usr/bin/mosquitto_passwd -b -c '" + passwd + "' bot s3cret >/dev/null 2>&1").c_str());
    std::ofstream(dir.path() / "mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous false\n"
                                                 << "password_file " << passwd << "\nuser root\n"
                                                 << "persistence false\n";
    broker = std::make_unique<kestovan::test::ServerProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", (dir.path() / "mosquitto.conf").string()},
        dir.path() / "mosquitto.log");
  }

  void publish(const std::string& topic, const std::string& message, bool retain = false) {
    const std::string cmd = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) +
                            " -u bot -P s3cret -q 1 -t '" + topic + "' -m '" + message + "'" + (retain ? " -r" : "");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // A mosquitto_sub on `topic`, ready once its subscription is acknowledged; the future
  // gives the next `count` messages.
  std::future<std::string> subscribe(const std::string& topic, int count) {
    const std::string cmd = "/usr/bin/mosquitto_sub -d -h 127.0.0.1 -p " + std::to_string(port) +
                            " -u bot -P s3cret -t '" + topic + "' -C " + std::to_string(count) + " -W 30";
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[8192];
    while (std::fgets(line, sizeof line, p)) {
      if (std::string_view(line).find("SUBACK") != std::string_view::npos) break;
    }
    return std::async(std::launch::async, [p] {
      std::string out;
      char buf[8192];
      while (std::fgets(buf, sizeof buf, p)) {
        std::string_view l(buf);
        if (l.starts_with("Client ")) continue;  // the client's own debug lines
        out += l;
      }
      ::pclose(p);
      return out;
    });
  }
};

TEST_F(MqttBrokerFixture, MessagesAreAnsweredOnThePublishTopicOnce) {
  ASSERT_TRUE(broker->wait_for_port(port));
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
