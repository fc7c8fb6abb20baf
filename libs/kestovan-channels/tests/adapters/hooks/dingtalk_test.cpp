#include "support/fake_chat/dingtalk.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/dingtalk/dingtalk_adapter.hpp"
#include "adapters/hooks/hook_fixture.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::hooktest {
namespace {

using nlohmann::json;
using test::FakeDingTalk;

const std::string kDtSecret = "SECdt";

TEST(DingTalkSignature, KnownVectorsAndSeenIds) {
  // From `printf '<ts>\n<secret>' | openssl dgst -sha256 -hmac <secret> -binary | base64`.
  EXPECT_EQ(DingTalkAdapter::compute_signature("SECabc", 1700000000000),
            "jcUpW0QmtKduN03n4JqQ0PBosVjqnM8gU7fIIvsDmCM=");
  EXPECT_EQ(DingTalkAdapter::compute_signature("k", 0), "xL553blH04zwvXCyrUgIBLnBxDNjNFkcXKlqLiXG2rI=");
  EXPECT_EQ(FakeDingTalk::sign("SECabc", 1700000000000), DingTalkAdapter::compute_signature("SECabc", 1700000000000));

  DingTalkSeenIds seen;
  EXPECT_TRUE(seen.first("a", 1'000));
  EXPECT_FALSE(seen.first("a", 1'000 + kDingTalkWindowMs));
  EXPECT_TRUE(seen.first("b", 2'000));
  EXPECT_TRUE(seen.first("a", 1'001 + kDingTalkWindowMs));  // the window has passed
}

class DingTalkTest : public HookFixture {
 protected:
  FakeDingTalk fake;
  std::shared_ptr<DingTalkAdapter> adapter(std::string secret = kDtSecret) {
    auto a = std::make_shared<DingTalkAdapter>("dt-token", std::move(secret), 0, loopback(fake.api_base()));
    a->piece_pause = std::chrono::milliseconds(1);
    return a;
  }
  static std::string body(std::string content, std::string msg_id = "") {
    json j = {{"msgtype", "text"},        {"text", {{"content", std::move(content)}}},
              {"senderId", "staff1"},     {"senderNick", "Li"},
              {"conversationId", "cid1"}, {"conversationType", "2"}};
    if (!msg_id.empty()) j["msgId"] = msg_id;
    return j.dump();
  }
};

TEST_F(DingTalkTest, CallbacksNeedAFreshSignatureAndAreQueuedOnce) {
  auto dt = adapter();
  auto [stream, port] = start(dt);
  const std::int64_t now = hooks::now_millis();
  // The window check is at the handler's own "now", a little later than this one.
  struct Case {
    std::string name;
    std::optional<std::string> stamp;
    std::optional<std::string> sign;
    std::string body;
    unsigned status;
    std::size_t queued;
  };
  auto stamp = [](std::int64_t t) { return std::to_string(t); };
  const std::vector<Case> cases = {
      {"right", stamp(now), FakeDingTalk::sign(kDtSecret, now), body("  /help  me \n", "m1"), 200, 1},
      {"replayed id", stamp(now), FakeDingTalk::sign(kDtSecret, now), body("again", "m1"), 200, 0},
      {"wrong sign", stamp(now), FakeDingTalk::sign("other", now), body("x"), 403, 0},
      {"no headers", std::nullopt, std::nullopt, body("x"), 403, 0},
      {"letters", "12ab", FakeDingTalk::sign(kDtSecret, 12), body("x"), 403, 0},
      {"percent-encoded sign", stamp(now), "abc%2B%3D", body("x"), 403, 0},
      {"a day old", stamp(now - 86'400'000), FakeDingTalk::sign(kDtSecret, now - 86'400'000), body("x"), 403, 0},
      {"too far ahead", stamp(now + kDingTalkWindowMs + 60'000),
       FakeDingTalk::sign(kDtSecret, now + kDingTalkWindowMs + 60'000), body("x"), 403, 0},
      {"just inside", stamp(now - kDingTalkWindowMs + 60'000),
       FakeDingTalk::sign(kDtSecret, now - kDingTalkWindowMs + 60'000), body("ok"), 200, 1},
      {"blank text", stamp(now), FakeDingTalk::sign(kDtSecret, now), body(" \n "), 200, 0},
      {"picture", stamp(now), FakeDingTalk::sign(kDtSecret, now), R"({"msgtype":"picture"})", 200, 0},
      {"signed, not JSON", stamp(now), FakeDingTalk::sign(kDtSecret, now), "nope", 400, 0},
  };
  test::LogCapture logs("channels");
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.stamp) headers.emplace_back("timestamp", *c.stamp);
    if (c.sign) headers.emplace_back("sign", *c.sign);
    EXPECT_EQ(post(port, "/", c.body, headers).status, c.status) << c.name;
    auto got = queued(stream);
    EXPECT_EQ(got.size(), c.queued) << c.name;
    if (c.name == "right" && got.size() == 1) {
      EXPECT_EQ(got[0].content, (ChannelContent{content::Command{"help", {"me"}}}));
      EXPECT_TRUE(got[0].is_group);
      EXPECT_EQ(got[0].sender.platform_id, "staff1");
      EXPECT_EQ(got[0].metadata.at("conversation_id"), "cid1");
      EXPECT_EQ(got[0].metadata.at("sender_user_id"), "staff1");
    }
  }
  EXPECT_TRUE(logs.has("warning DingTalk: stale timestamp"));
  EXPECT_TRUE(logs.has("warning DingTalk: invalid signature"));

  // Sender defaults and a numeric conversation type.
  json bare = {{"msgtype", "text"}, {"text", {{"content", "hi"}}}, {"conversationType", 2}};
  ASSERT_EQ(
      post(port, "/", bare.dump(), {{"timestamp", stamp(now)}, {"sign", FakeDingTalk::sign(kDtSecret, now)}}).status,
      200u);
  auto got = queued(stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sender.platform_id, "unknown");
  EXPECT_EQ(got[0].sender.display_name, "Unknown");
  EXPECT_FALSE(got[0].is_group);
}

TEST_F(DingTalkTest, WithoutASecretItDoesNotStart) {
  auto dt = adapter("");
  auto refused = on_io(dt->start());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "DingTalk: a signing secret is required to check the robot's callbacks");
}

TEST_F(DingTalkTest, SendsSignedPiecesAndChecksErrcode) {
  auto dt = adapter();
  const ChannelUser anyone{.platform_id = "x", .display_name = "", .internal_user_id = std::nullopt};
  ASSERT_TRUE(on_io(dt->send(anyone, content::Text{std::string(45000, 'd')})).has_value());
  auto sent = fake.platform().sent();  // the fake checked every piece's own signature
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].text.size(), 20000u);
  EXPECT_EQ(sent[2].text.size(), 5000u);
  ASSERT_TRUE(on_io(dt->send(anyone, content::Image{"u", std::nullopt})).has_value());
  EXPECT_EQ(fake.platform().sent().back().text, "(Unsupported content type)");

  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {200, R"({"errcode":130101,"errmsg":"send too fast"})", "DingTalk error: send too fast"},
      {200, R"({"errmsg":"?"})", "DingTalk error: ?"},
      {200, R"({"errcode":0.5})", "DingTalk error: unknown"},
      {502, "gateway", "DingTalk API error 502 Bad Gateway: gateway"},
  };
  for (const auto& c : cases) {
    fake.refuse_send(1, c.status, c.body);
    const auto before = fake.platform().server().requests_to("/robot/send").size();
    auto failed = on_io(dt->send(anyone, content::Text{std::string(45000, 'd')}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_EQ(fake.platform().server().requests_to("/robot/send").size() - before, 1u);
  }
}

}  // namespace
}  // namespace kestovan::channels::hooktest
