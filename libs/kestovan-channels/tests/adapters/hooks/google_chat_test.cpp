#include "support/fake_chat/google_chat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "adapters/google_chat/google_chat_adapter.hpp"
#include "adapters/hooks/hook_fixture.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::hooktest {
namespace {

using nlohmann::json;

// A service-account key as Google issues it: PKCS#8 PEM, here from `openssl genpkey`.
std::string genpkey() {
  std::string out;
  FILE* p = ::popen("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null", "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

const std::string& test_key() {
  static const std::string key = genpkey();
  return key;
}

// One raw request on a fresh connection; what came back before the close.
std::string raw_request(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect failed";
  boost::asio::write(s, boost::asio::buffer(bytes), ec);
  std::string got;
  char buf[256];
  for (;;) {
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  return got;
}

std::string http_post(const std::string& body) {
  return "POST /anything HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

json chat_event(std::string text, std::string space = "spaces/AAA", std::string type = "ROOM") {
  return json{{"type", "MESSAGE"},
              {"space", {{"name", std::move(space)}, {"type", std::move(type)}}},
              {"message",
               {{"name", "spaces/AAA/messages/m1"},
                {"text", std::move(text)},
                {"thread", {{"name", "spaces/AAA/threads/t1"}}},
                {"sender", {{"name", "users/42"}, {"displayName", "Ann"}}}}}};
}

TEST(GoogleChatEvents, MessagesFromEvents) {
  auto m = google_chat_message(chat_event("/agent  main  dev"), {});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->content, (ChannelContent{content::Command{"agent", {"main", "dev"}}}));
  EXPECT_EQ(m->sender.platform_id, "spaces/AAA");
  EXPECT_EQ(m->sender.display_name, "Ann");
  EXPECT_TRUE(m->is_group);
  EXPECT_EQ(m->thread_id, "spaces/AAA/threads/t1");
  EXPECT_EQ(m->metadata.at("sender_id"), "users/42");
  EXPECT_EQ(m->metadata.at("sender_user_id"), "users/42");
  EXPECT_FALSE(google_chat_message(chat_event("x", "spaces/DM1", "DM"), {})->is_group);
  EXPECT_FALSE(google_chat_message(chat_event("x"), {"spaces/BBB"}).has_value());
  EXPECT_FALSE(google_chat_message(chat_event(""), {}).has_value());
  auto added = chat_event("x");
  added["type"] = "ADDED_TO_SPACE";
  EXPECT_FALSE(google_chat_message(added, {}).has_value());
}

class GoogleChatTest : public HookFixture {
 protected:
  void SetUp() override { ASSERT_NE(test_key().find("BEGIN PRIVATE KEY"), std::string::npos); }
  test::FakeGoogleChat fake{"bot@project.iam.gserviceaccount.com", test_key()};
  std::shared_ptr<GoogleChatAdapter> adapter(std::string key, std::vector<std::string> spaces = {}) {
    auto o = loopback(fake.api_base());
    o.bind_address.reset();
    return std::make_shared<GoogleChatAdapter>(std::move(key), std::move(spaces), 0, std::move(o));
  }
};

TEST_F(GoogleChatTest, TheFixedAnswerGoesOutBeforeTheEventIsRead) {
  auto gc = adapter(fake.service_account_json(), {"spaces/AAA"});
  auto [stream, port] = start(gc);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string name, request;
    std::string answer;
    std::size_t queued;
  };
  const std::vector<Case> cases = {
      {"message", http_post(chat_event("hello").dump()), ok, 1},
      {"other space", http_post(chat_event("hello", "spaces/ZZZ").dump()), ok, 0},
      {"not JSON", http_post("nope"), ok, 0},
      {"any method and path", "GET / HTTP/1.1\r\n\r\n", ok, 0},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{}", "", 0},
      {"headers without end", "POST / HTTP/1.1\r\n" + std::string(100000, 'h'), "", 0},
  };
  for (const auto& c : cases) {
    // The cut-short request is closed by this side after writing (shutdown of the send side).
    std::string got;
    if (c.name == "body cut short") {
      boost::asio::io_context client_io;
      boost::asio::ip::tcp::socket s(client_io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
      boost::asio::write(s, boost::asio::buffer(c.request));
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
      boost::system::error_code ec;
      char buf[64];
      auto n = s.read_some(boost::asio::buffer(buf), ec);
      got.assign(buf, n);
    } else {
      got = raw_request(port, c.request);
    }
    EXPECT_EQ(got, c.answer) << c.name;
    auto q = queued(stream);
    // The event is queued after the answer: wait for it when one is due.
    if (c.queued > q.size()) {
      auto m = on_io(stream.receive());
      if (m) q.push_back(std::move(*m));
    }
    EXPECT_EQ(q.size(), c.queued) << c.name;
  }
}

TEST_F(GoogleChatTest, RepliesWithAJwtBearerToken) {
  auto gc = adapter(fake.service_account_json());
  const ChannelUser space{.platform_id = "spaces/AAA", .display_name = "", .internal_user_id = std::nullopt};
  ASSERT_TRUE(on_io(gc->send(space, content::Text{std::string(9000, 'g')})).has_value());
  auto sent = fake.platform().sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].chat, "spaces/AAA");
  EXPECT_EQ(sent[2].text.size(), 808u);
  EXPECT_EQ(sent[0].request.path, "/v1/spaces/AAA/messages");
  ASSERT_TRUE(on_io(gc->send(space, content::Image{"u", std::nullopt})).has_value());
  EXPECT_EQ(fake.platform().sent().back().text, "(Unsupported content type)");
  EXPECT_EQ(fake.token_requests(), 1u);  // one token for every send

  fake.refuse_create(2, 403, "no");
  auto failed = on_io(gc->send(space, content::Text{std::string(9000, 'g')}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Google Chat API error 403 Forbidden: no");

  // A key signed by someone else is refused by the token endpoint.
  test::FakeGoogleChat other("bot@project.iam.gserviceaccount.com", genpkey());
  auto mine = json::parse(fake.service_account_json());
  mine["token_uri"] = other.token_uri();
  auto stranger = adapter(mine.dump());
  auto refused = on_io(stranger->send(space, content::Text{"x"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Google token endpoint error 400 Bad Request: ")) << refused.error();
}

TEST_F(GoogleChatTest, KeysThatAreNotJsonOrIncomplete) {
  auto path = adapter("/etc/keys/service-account.json");
  auto refused = on_io(path->start());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Invalid service account key: the value is not JSON (the variable must hold the key's JSON itself, not a "
            "path)");
  const ChannelUser space{.platform_id = "spaces/AAA", .display_name = "", .internal_user_id = std::nullopt};
  struct Case {
    json key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json{{"private_key", test_key()}}, "service account JSON missing 'client_email'"},
      {json{{"client_email", "a@b"}}, "service account JSON missing 'private_key'"},
      {json{{"client_email", "a@b"}, {"private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}},
       "Failed to load private key: "},
  };
  for (const auto& c : cases) {
    auto got = on_io(adapter(c.key.dump())->send(space, content::Text{"x"}));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  }
}

}  // namespace
}  // namespace kestovan::channels::hooktest
