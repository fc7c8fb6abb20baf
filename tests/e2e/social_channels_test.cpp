// IRC, MQTT and e-mail through the real daemon: the bridge starts each adapter from
// config.toml, a person's message on a real server (ngircd, mosquitto, dovecot) reaches the
// agent (fake provider) and the answer comes back where that person reads it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_daemon.hpp"
#include "support/chat_servers.hpp"

namespace kestovan::e2e {
namespace {

// Whether some request the provider got carries `text` (the agent's input).
bool provider_saw(const test::FakeProvider& provider, const std::string& text) {
  for (const auto& r : provider.requests()) {
    if (r.body.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(SocketChannelsDaemon, AnIrcUserInAChannelIsAnsweredThere) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("hello alice, from the agent"));
  test::TempDir dir;
  auto cert = test::make_test_certificate(dir.path());
  test::IrcServer irc(dir.path(), cert);
  ASSERT_TRUE(irc.ready());
  const std::string config = fake_model_config(provider) +
                             "\n[channels.irc]\nserver = \"127.0.0.1\"\nport = " + std::to_string(irc.plain_port()) +
                             "\nnick = \"kbot\"\nchannels = [\"#room\"]\ndefault_agent = \"assistant\"\n";
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}, {"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"}}, config);
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto answer = test::irc_user(irc.plain_port(), "alice", "#room", "kbot", "kbot: what is new?", "hello alice");
  EXPECT_EQ(answer.get(), "hello alice, from the agent\n") << d.daemon->log();
  EXPECT_TRUE(provider_saw(provider, "what is new?"));
}

TEST(SocketChannelsDaemon, AnMqttMessageIsAnsweredOnThePublishTopicAndTheAnswerIsNotAnsweredAgain) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("first answer"));
  provider.push(test::FakeReply::text("second answer"));
  test::TempDir dir;
  test::MosquittoServer broker(dir.path(), "bot", "s3cret");
  ASSERT_TRUE(broker.ready());
  // Retained: the adapter gets it whenever its subscription lands.
  ASSERT_TRUE(broker.publish("kestovan/chat", "first question", true));
  const std::string config = fake_model_config(provider) +
                             "\n[channels.mqtt]\nbroker_url = \"tcp://127.0.0.1:" + std::to_string(broker.port()) +
                             "\"\nsubscribe_topic = \"kestovan/chat\"\ndefault_agent = \"assistant\"\n";
  auto answered = broker.subscribe("kestovan/chat", 2);
  auto seen = broker.subscribe("kestovan/chat", 4);
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"},
               {"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"},
               {"MQTT_USERNAME", "bot"},
               {"MQTT_PASSWORD", "s3cret"}},
              config);
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_EQ(answered.get(), "first question\nfirst answer\n") << d.daemon->log();
  // The adapter reads its topic in order, so it meets its own answer before a question sent
  // after that answer came out. Had it taken the answer as a question, that turn would have
  // got the second scripted answer, and the later question's turn come second or not at all.
  ASSERT_TRUE(broker.publish("kestovan/chat", "second question"));
  EXPECT_EQ(seen.get(), "first question\nfirst answer\nsecond question\nsecond answer\n") << d.daemon->log();
  const auto asked = provider.requests();
  ASSERT_EQ(asked.size(), 2u) << d.daemon->log();
  EXPECT_NE(asked[0].body.find("first question"), std::string::npos);
  EXPECT_NE(asked[1].body.find("second question"), std::string::npos) << asked[1].body;
}

TEST(SocketChannelsDaemon, AMailIsAnsweredBySmtpInItsThread) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("Your build is fixed."));
  test::TempDir dir;
  auto cert = test::make_test_certificate(dir.path());
  test::DovecotServer imap(dir.path(), cert, "bot@example.org", "secret");
  test::SmtpSink smtp(dir.path(), cert, false, "bot@example.org", "secret");
  ASSERT_TRUE(imap.ready());
  ASSERT_TRUE(smtp.ready());
  imap.deliver(
      "From: Ann <ann@x.org>\r\nTo: bot@example.org\r\nSubject: Broken build\r\nMessage-ID: <b1@x.org>\r\n\r\n"
      "The build fails.\r\n");
  const std::string config =
      fake_model_config(provider) +
      "\n[channels.email]\nimap_host = \"localhost\"\nimap_port = " + std::to_string(imap.port()) +
      "\nsmtp_host = \"localhost\"\nsmtp_port = " + std::to_string(smtp.port()) +
      "\nusername = \"bot@example.org\"\npoll_interval_secs = 1\n"
      "allowed_senders = [\"ann@x.org\"]\ndefault_agent = \"assistant\"\n";
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"},
               {"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"},
               {"EMAIL_PASSWORD", "secret"},
               {"SSL_CERT_FILE", cert.cert.string()}},
              config);
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const auto mail = smtp.message(1, std::chrono::seconds(90));
  ASSERT_FALSE(mail.empty()) << d.daemon->log();
  EXPECT_NE(mail.find("Subject: Re: Broken build"), std::string::npos) << mail;
  EXPECT_NE(mail.find("In-Reply-To: <b1@x.org>"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Your build is fixed."), std::string::npos) << mail;
  EXPECT_NE(mail.find("To: <ann@x.org>"), std::string::npos) << mail;
  EXPECT_TRUE(provider_saw(provider, "The build fails."));
}

}  // namespace
}  // namespace kestovan::e2e
