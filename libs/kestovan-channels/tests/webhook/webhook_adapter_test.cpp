#include "kestovan/channels/webhook/webhook_adapter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::channels {
namespace {

namespace asio = boost::asio;

const std::string kSecret = "s3cret-key";

// What a shell command printed.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The signature as an outside caller computes it, with openssl.
std::string openssl_signature(const std::filesystem::path& file, const std::string& key) {
  std::string out = shell("openssl dgst -sha256 -hmac '" + key + "' < '" + file.string() + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return "sha256=" + out.substr(out.rfind(' ') + 1);
}

struct WebhookFixture : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  kestovan::test::TempDir dir;
  std::shared_ptr<WebhookAdapter> adapter;
  ChannelStream stream;
  std::uint16_t port = 0;

  ~WebhookFixture() override {
    if (adapter) on_io(adapter->stop());
    work.reset();
    io.stop();
    runner.join();
  }
  template <class T>
  T on_io(asio::awaitable<T> aw) {
    return kestovan::test::run_on(io, std::move(aw));
  }
  void start(std::optional<std::string> callback = std::nullopt) {
    adapter = WebhookAdapter::create(kSecret, 0, std::move(callback)).value();
    stream = std::move(on_io(adapter->start()).value());
    port = on_io(adapter->bound_port()).value();
  }
  // Posts `body` with curl; "sign" signs it with openssl, "upper" sends that signature in
  // upper-case hex, "none" sends no header. Returns the status and the answer's body.
  std::pair<std::string, std::string> post(const std::string& body, const std::string& how) {
    const auto file = dir / "body";
    std::ofstream(file, std::ios::binary) << body;
    std::string header;
    if (how != "none") {
      std::string sig = openssl_signature(file, kSecret);
      if (how == "upper") {
        for (std::size_t i = 7; i < sig.size(); ++i) sig[i] = static_cast<char>(std::toupper(sig[i]));
      }
      header = " -H 'X-Webhook-Signature: " + sig + "'";
    }
    const auto answer = dir / "answer";
    std::string status = shell("curl -s -o '" + answer.string() + "' -w '%{http_code}' -X POST --data-binary @'" +
                               file.string() + "'" + header + " http://127.0.0.1:" + std::to_string(port) + "/webhook");
    std::ifstream in(answer, std::ios::binary);
    return {status, std::string(std::istreambuf_iterator<char>(in), {})};
  }
};

TEST_F(WebhookFixture, InboundRequestsAreCheckedBeforeTheyAreRead) {
  start();
  struct Case {
    std::string body;
    std::string how;
    std::string status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"message":"hi"})", "none", "403", "Forbidden: invalid signature"},
      {R"({"message":"hi"})", "upper", "403", "Forbidden: invalid signature"},
      {"not json", "none", "403", "Forbidden: invalid signature"},
      {"not json", "sign", "400", "Invalid JSON"},
      {"[1,2]", "sign", "200", "ok"},
      {R"({"message":""})", "sign", "200", "ok"},
      {R"({"message":5})", "sign", "200", "ok"},
      {R"({"sender_id":"x"})", "sign", "200", "ok"},
      {std::string(300, '[') + std::string(300, ']'), "sign", "400", "Invalid JSON"},
      // Refused on its declared size, before any signature is looked at.
      {std::string(2 * 1024 * 1024 + 1, 'x'), "none", "413", "Payload Too Large"},
  };
  for (const auto& c : cases) {
    auto [status, answer] = post(c.body, c.how);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 40) << " " << c.how;
    EXPECT_EQ(answer, c.answer) << c.body.substr(0, 40);
    EXPECT_EQ(stream.try_receive().has_value(), false) << c.body.substr(0, 40);
  }
}

TEST_F(WebhookFixture, SignedMessagesBecomeChannelMessages) {
  start();
  auto [status, answer] = post(
      R"({"message":"/ask  a  b","sender_id":7,"sender_name":"Bot","thread_id":"t9","is_group":true,"metadata":[1]})",
      "sign");
  ASSERT_EQ(status, "200");
  auto m = stream.try_receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel, ChannelType::custom("webhook"));
  EXPECT_TRUE(m->platform_message_id.starts_with("wh-"));
  EXPECT_EQ(m->sender.platform_id, "webhook-user");
  EXPECT_EQ(m->sender.display_name, "Bot");
  EXPECT_EQ(m->content, ChannelContent(content::Command{"ask", {"a", "b"}}));
  EXPECT_TRUE(m->is_group);
  EXPECT_EQ(m->thread_id, "t9");
  EXPECT_TRUE(m->metadata.empty());

  post(R"({"message":" /x","sender_id":"","metadata":{"k":{"n":1}}})", "sign");
  m = stream.try_receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->content, ChannelContent(content::Text{" /x"}));
  EXPECT_EQ(m->sender.platform_id, "");
  EXPECT_EQ(m->metadata.at("k"), nlohmann::json({{"n", 1}}));

  struct Case {
    std::string message;
    ChannelContent content;
  };
  const std::vector<Case> cases = {
      {"//go", content::Command{"go", {}}},
      {"/", content::Command{"", {}}},
      {"/go\tnow", content::Command{"go\tnow", {}}},
      {"plain", content::Text{"plain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(webhook_content(c.message), c.content) << c.message;
}

TEST_F(WebhookFixture, RepliesAreSignedPerChunkAndAFailureStopsTheRest) {
  kestovan::test::HttpTestServer callback;
  callback.enqueue("POST", "/hook", kestovan::test::ScriptedResponse::text(200, "thanks"));
  start(callback.base_url() + "/hook");
  const ChannelUser user{.platform_id = "ext-1", .display_name = "Ext", .internal_user_id = std::nullopt};
  ASSERT_TRUE(on_io(adapter->send(user, content::Text{std::string(70'000, 'a')})));
  auto posts = callback.requests_to("/hook");
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) {
    const auto file = dir / "sent";
    std::ofstream(file, std::ios::binary) << p.body;
    EXPECT_EQ(p.header("X-Webhook-Signature"), openssl_signature(file, kSecret));
    EXPECT_EQ(p.header("Content-Type"), "application/json");
    auto j = nlohmann::ordered_json::parse(p.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"message", "recipient_id", "recipient_name", "sender_id", "sender_name",
                                              "timestamp"}));
    EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(j["recipient_id"], "ext-1");
  }
  EXPECT_EQ(nlohmann::json::parse(posts[0].body)["message"].get<std::string>().size(), kWebhookChunkLimit);

  callback.clear_requests();
  callback.enqueue("POST", "/fail", kestovan::test::ScriptedResponse::text(500, "boom"));
  auto failing = WebhookAdapter::create(kSecret, 0, callback.base_url() + "/fail").value();
  EXPECT_EQ(on_io(failing->send(user, content::Text{std::string(70'000, 'a')})).error(),
            "Webhook callback error 500 Internal Server Error: boom");
  EXPECT_EQ(callback.request_count(), 1u);

  ASSERT_TRUE(on_io(adapter->send(user, content::Image{"http://x/y.png", std::nullopt})));
  EXPECT_EQ(nlohmann::json::parse(callback.requests_to("/hook").back().body)["message"], "(Unsupported content type)");

  auto silent = WebhookAdapter::create(kSecret, 0, std::nullopt).value();
  EXPECT_EQ(on_io(silent->send(user, content::Text{"hi"})).error(),
            "Webhook: no callback_url configured for outbound messages");
  EXPECT_EQ(WebhookAdapter::create("", 0, std::nullopt).error(), "Webhook: a non-empty secret is required");
}

TEST_F(WebhookFixture, StopEndsTheStreamAndIsFinal) {
  start();
  ASSERT_TRUE(on_io(adapter->stop()));
  EXPECT_EQ(on_io(stream.receive()), std::nullopt);
  EXPECT_EQ(on_io(adapter->start()).error(), "Webhook adapter was stopped; a new adapter is needed");
  // The port is closed.
  EXPECT_EQ(post("{}", "none").first, "000");
}

}  // namespace
}  // namespace kestovan::channels
