#include "support/fake_chat/line.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "adapters/hooks/hook_fixture.hpp"
#include "adapters/line/line_adapter.hpp"
#include "kestovan/base/crypto.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::hooktest {
namespace {

using nlohmann::json;
using test::FakeLine;

const std::string kSecret = "line-secret";
const std::string kUserSource = R"({"type":"user","userId":"U1"})";

TEST(LineSignature, KnownVectors) {
  struct Case {
    std::string secret, body, signature;
    bool valid;
  };
  // Signatures from `openssl dgst -sha256 -hmac <secret> -binary | base64`.
  const std::vector<Case> cases = {
      {"line-secret", R"({"events":[]})", "PPa4QqevUGV8UO2apjR9ZWG24X4aYwLsG3KzECKE81c=", true},
      {"k", "", "i7mQxAp9YcuXWXqUISUCW+UKyL63RDbjc1uYiTp/ZiA=", true},
      {"key", "The quick brown fox jumps over the lazy dog", "97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg=", true},
      // The same body with other white space: the MAC covers the raw bytes.
      {"line-secret", R"({"events": []})", "PPa4QqevUGV8UO2apjR9ZWG24X4aYwLsG3KzECKE81c=", false},
      {"line-secret", R"({"events":[]})", "PPa4QqevUGV8UO2apjR9ZWG24X4aYwLsG3KzECKE81c", false},  // pad missing
      {"k", "", "i7mQxAp9YcuXWXqUISUCW-UKyL63RDbjc1uYiTp_ZiA=", false},                           // url-safe alphabet
      {"k", "", "I7mQxAp9YcuXWXqUISUCW+UKyL63RDbjc1uYiTp/ZiA=", false},                           // one letter's case
  };
  for (const auto& c : cases)
    EXPECT_EQ(LineAdapter::verify_signature(c.secret, c.body, c.signature), c.valid) << c.body << " " << c.signature;
  EXPECT_EQ(FakeLine::sign("line-secret", R"({"events":[]})"), cases[0].signature);
}

TEST(LineSignature, LogsWhyACheckFailed) {
  test::LogCapture logs("channels");
  // 31 bytes of valid Base64.
  EXPECT_FALSE(LineAdapter::verify_signature(kSecret, "{}", base::base64_encode(std::string(31, 'x'))));
  EXPECT_TRUE(logs.has("debug LINE: signature length mismatch: computed=32 received=31"));
  EXPECT_FALSE(LineAdapter::verify_signature(kSecret, "{}", "not base64!"));
  EXPECT_TRUE(logs.has("warning LINE: invalid base64 in X-Line-Signature"));
  const std::string other = FakeLine::sign("other", "{}");
  EXPECT_FALSE(LineAdapter::verify_signature(kSecret, "{}", other));
  const std::string mine = FakeLine::sign(kSecret, "{}");
  EXPECT_TRUE(logs.has(fmt::format("debug LINE: signature mismatch: computed={}...{} received={}...{} body_len=2",
                                   mine.substr(0, 4), mine.substr(mine.size() - 4), other.substr(0, 4),
                                   other.substr(other.size() - 4))));
}

TEST(LineEvents, MessagesFromCallbackBodies) {
  struct Case {
    std::string name;
    std::string source;
    std::string reply_token;
    std::string want_target;
    bool want_group;
    std::string want_source_type;
  };
  const std::vector<Case> cases = {
      {"user", kUserSource, "rt1", "U1", false, "user"},
      {"group", R"({"type":"group","groupId":"G1","userId":"U2"})", "rt1", "G1", true, "group"},
      {"room without id", R"({"type":"room","userId":"U3"})", "rt1", "", true, "room"},
      {"no type", R"({"userId":"U4"})", "", "U4", false, "user"},
  };
  for (const auto& c : cases) {
    auto msgs = line_messages(json::parse(FakeLine::text_event("hi", c.source, "m9", c.reply_token)));
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    const auto& m = msgs[0];
    EXPECT_EQ(m.channel, ChannelType::custom("line"));
    EXPECT_EQ(m.platform_message_id, "m9");
    EXPECT_EQ(m.sender.platform_id, c.want_target) << c.name;
    EXPECT_EQ(m.is_group, c.want_group) << c.name;
    EXPECT_EQ(m.metadata.at("reply_to"), c.want_target);
    EXPECT_EQ(m.metadata.at("source_type"), c.want_source_type);
    EXPECT_EQ(m.metadata.contains("reply_token"), !c.reply_token.empty()) << c.name;
    EXPECT_EQ(text_of(m.content), "hi");
    EXPECT_FALSE(m.target_agent.has_value());
    // In a group the author is named apart from the conversation.
    if (c.want_group) {
      EXPECT_EQ(m.metadata.at("sender_user_id"), m.sender.display_name);
    }
  }
  auto group = line_messages(json::parse(FakeLine::text_event("hi", cases[1].source)));
  EXPECT_EQ(group[0].sender.display_name, "U2");

  // Bodies that yield nothing.
  const std::vector<std::string> skipped = {
      R"({})",
      R"({"events":{}})",
      R"({"events":[{"type":"follow","source":{"userId":"U1"}}]})",
      R"({"events":[{"type":"message","message":{"type":"image","id":"1"},"source":{"userId":"U1"}}]})",
      R"({"events":[{"type":"message","message":{"type":"text","text":""},"source":{"userId":"U1"}}]})",
      R"({"events":[{"type":"message","message":{"type":"text","text":"hi"}}]})",
      R"({"events":[1, "x", null]})",
  };
  for (const auto& body : skipped) EXPECT_TRUE(line_messages(json::parse(body)).empty()) << body;
}

class LineAdapterTest : public HookFixture {
 protected:
  FakeLine fake;

  std::shared_ptr<LineAdapter> adapter(std::string token = "line-access-token") {
    return std::make_shared<LineAdapter>(" " + kSecret + "\n", std::move(token), 0, loopback(fake.api_base()));
  }
  Answer callback(std::uint16_t port, const std::string& body, std::optional<std::string> signature) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (signature) headers.emplace_back("X-Line-Signature", *signature);
    return post(port, "/webhook", body, std::move(headers));
  }
};

TEST_F(LineAdapterTest, CallbacksAreCheckedBeforeTheyAreRead) {
  auto line = adapter();
  auto [stream, port] = start(line);
  const std::string body = FakeLine::text_event("hello", kUserSource);
  const std::string good = FakeLine::sign(kSecret, body);
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> signature;
    unsigned status;
    std::size_t queued;
  };
  const std::vector<Case> cases = {
      {"right", body, good, 200, 1},
      {"missing", body, std::nullopt, 401, 0},
      {"empty", body, "", 401, 0},
      {"other secret", body, FakeLine::sign("nope", body), 401, 0},
      {"upper-cased", body, upper, 401, 0},
      {"31 bytes", body, base::base64_encode(std::string(31, 'a')), 401, 0},
      {"not JSON", "not json", FakeLine::sign(kSecret, "not json"), 400, 0},
      {"empty object", "{}", FakeLine::sign(kSecret, "{}"), 200, 0},
  };
  for (const auto& c : cases) {
    auto answer = callback(port, c.body, c.signature);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, "") << c.name;
    EXPECT_EQ(queued(stream).size(), c.queued) << c.name;
  }
  // Another method or path: the listener's own answers.
  EXPECT_EQ(request("GET", port, "/webhook", "").status, 405u);
  EXPECT_EQ(post(port, "/other", "{}").status, 404u);
}

TEST_F(LineAdapterTest, EventsOfOneCallbackQueueInOrder) {
  auto line = adapter();
  auto [stream, port] = start(line);
  auto two = json::parse(FakeLine::text_event("first", kUserSource, "m1"));
  auto second = two["events"][0];
  second["message"]["text"] = "/agent  coder now";
  second["message"]["id"] = "m2";
  two["events"].push_back(second);
  const std::string body = two.dump();
  ASSERT_EQ(callback(port, body, FakeLine::sign(kSecret, body)).status, 200u);
  auto got = queued(stream);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].platform_message_id, "m1");
  EXPECT_EQ(got[1].content, (ChannelContent{content::Command{"agent", {"coder", "now"}}}));
}

TEST_F(LineAdapterTest, ClosedQueueStillAnswers200AndFullQueueAnswers503) {
  auto line = adapter();
  auto [stream, port] = start(line);
  const std::string body = FakeLine::text_event("x", kUserSource);
  const std::string sig = FakeLine::sign(kSecret, body);
  for (std::size_t i = 0; i < kInboundQueueSize; ++i) ASSERT_EQ(callback(port, body, sig).status, 200u);
  EXPECT_EQ(callback(port, body, sig).status, 503u);  // nobody drains: the platform retries later
  {
    auto gone = std::move(stream);
  }
  EXPECT_EQ(callback(port, body, sig).status, 200u);
}

TEST_F(LineAdapterTest, RepliesArePushedInPiecesAndStopAtTheFirstRefusal) {
  auto line = adapter();
  const ChannelUser group{.platform_id = "G1", .display_name = "U2", .internal_user_id = std::nullopt};
  struct Case {
    std::string text;
    std::vector<std::size_t> sizes;
  };
  std::string three_byte;
  for (int i = 0; i < 2000; ++i) three_byte += "\xe3\x81\x82";
  const std::vector<Case> cases = {
      {std::string(5000, 'a'), {5000}},
      {std::string(12000, 'b'), {5000, 5000, 2000}},
      {three_byte, {4998, 1002}},
  };
  for (const auto& c : cases) {
    const auto before = fake.platform().sent().size();
    ASSERT_TRUE(on_io(line->send(group, content::Text{c.text})).has_value());
    auto sent = fake.platform().sent();
    ASSERT_EQ(sent.size() - before, c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(sent[before + i].text.size(), c.sizes[i]);
      EXPECT_EQ(sent[before + i].chat, "G1");
      EXPECT_EQ(sent[before + i].request.header("Authorization"), "Bearer line-access-token");
    }
  }
  fake.refuse_push(2, 400, R"({"message":"bad"})");
  const auto before = fake.platform().server().requests_to("/v2/bot/message/push").size();
  auto refused = on_io(line->send(group, content::Text{std::string(12000, 'c')}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), R"(LINE push API error 400 Bad Request: {"message":"bad"})");
  EXPECT_EQ(fake.platform().server().requests_to("/v2/bot/message/push").size() - before, 2u);
}

TEST_F(LineAdapterTest, ImagesAndOtherContent) {
  auto line = adapter();
  const ChannelUser user{.platform_id = "U1", .display_name = "", .internal_user_id = std::nullopt};
  auto pushes = [&] { return fake.platform().server().requests_to("/v2/bot/message/push"); };
  ASSERT_TRUE(on_io(line->send(user, content::Image{"https://img/x.png", std::string()})).has_value());
  ASSERT_EQ(pushes().size(), 1u);
  auto image = json::parse(pushes()[0].body);
  EXPECT_EQ(
      image["messages"][0],
      (json{{"type", "image"}, {"originalContentUrl", "https://img/x.png"}, {"previewImageUrl", "https://img/x.png"}}));

  // A refused image still has its caption pushed, and the send reports the refusal.
  fake.refuse_push(1, 400, "no");
  auto refused = on_io(line->send(user, content::Image{"https://img/y.png", std::string("look")}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "LINE image push error 400 Bad Request: no");
  EXPECT_EQ(fake.platform().sent().back().text, "look");

  ASSERT_TRUE(on_io(line->send(user, content::Location{1.0, 2.0})).has_value());
  EXPECT_EQ(fake.platform().sent().back().text, "(Unsupported content type)");
  const auto count = pushes().size();
  EXPECT_TRUE(on_io(line->send_typing(user)).has_value());
  EXPECT_EQ(pushes().size(), count);
}

TEST_F(LineAdapterTest, StartValidatesTheTokenAndRunsOnce) {
  {
    test::LogCapture logs("channels");
    auto wrong = adapter("wrong-token");
    auto refused = on_io(wrong->start());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), R"(LINE authentication failed 401 Unauthorized: {"message":"Authentication failed"})");
    EXPECT_FALSE(logs.has("info LINE webhook server listening"));
  }
  test::LogCapture logs("channels");
  fake.bot_info(200, R"({"userId":"U0"})");
  auto line = adapter();
  auto [stream, port] = start(line);
  EXPECT_TRUE(logs.has("info LINE adapter authenticated as LINE Bot"));
  EXPECT_TRUE(logs.has("info LINE webhook server listening on 127.0.0.1:0"));
  ASSERT_TRUE(on_io(line->stop()).has_value());
  EXPECT_TRUE(ends(stream));
  EXPECT_TRUE(logs.has("info LINE adapter shutting down"));
  auto again = on_io(line->start());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "LINE adapter was stopped; a new adapter is needed");
  EXPECT_TRUE(on_io(line->stop()).has_value());  // stopping twice is fine
}

TEST_F(LineAdapterTest, APortInUseEndsTheStream) {
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  test::LogCapture logs("channels");
  auto line = std::make_shared<LineAdapter>(kSecret, "line-access-token", port, loopback(fake.api_base()));
  auto stream = on_io(line->start());
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(ends(*stream));
  EXPECT_TRUE(logs.has("warning LINE webhook bind failed: "));
}

}  // namespace
}  // namespace kestovan::channels::hooktest
