#include "support/fake_chat/threema.hpp"

#include <gtest/gtest.h>

#include "adapters/hooks/hook_fixture.hpp"
#include "adapters/threema/threema_adapter.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::hooktest {
namespace {

const std::string kGatewaySecret = "gw-secret";

ThreemaParams signed_callback(std::string text, std::string message_id = "m1", std::int64_t date = -1) {
  ThreemaParams p = {{"from", "ECHOECHO"},
                     {"to", "*KESTOV1"},
                     {"messageId", std::move(message_id)},
                     {"date", std::to_string(date < 0 ? hooks::now_millis() / 1000 : date)},
                     {"nonce", "abcd"},
                     {"box", "00ff"},
                     {"text", std::move(text)}};
  p["mac"] = threema_mac(p, kGatewaySecret);
  return p;
}

std::string form(const ThreemaParams& p) {
  std::string out;
  for (const auto& [k, v] : p) out += (out.empty() ? "" : "&") + hooks::url_encode(k) + "=" + hooks::url_encode(v);
  return out;
}

TEST(ThreemaCallbacks, ParametersMacAndParsing) {
  // HMAC-SHA256 over "ab" keyed "k": `printf ab | openssl dgst -sha256 -hmac k`.
  EXPECT_EQ(threema_mac({{"from", "a"}, {"box", "b"}, {"other", "x"}}, "k"),
            "7475bb119fe9b74cc0af5014a49d80ab23bd1ac82987e7696cdc242288654436");
  EXPECT_EQ(threema_params("from=ECHOECHO&text=hello+world&text=last", "application/x-www-form-urlencoded"),
            (ThreemaParams{{"from", "ECHOECHO"}, {"text", "last"}}));
  EXPECT_EQ(threema_params(R"({"from":"A","text":"t"})", "application/json; charset=utf-8"),
            (ThreemaParams{{"from", "A"}, {"text", "t"}}));
  EXPECT_TRUE(threema_params(R"({"from":"A","text":"t","n":1})", "application/json").empty());

  const std::int64_t now = hooks::now_millis() / 1000;
  struct Case {
    ThreemaParams params;
    std::string refusal;  // "" when accepted
  };
  auto tampered = signed_callback("hi");
  tampered["text"] = "not covered by the mac";  // the MAC leaves the plain text out
  auto wrong = signed_callback("hi");
  wrong["from"] = "EVILEVIL";
  auto upper = signed_callback("hi");
  for (auto& c : upper["mac"]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto no_mac = signed_callback("hi");
  no_mac.erase("mac");
  const std::vector<Case> cases = {
      {signed_callback("hi"), ""},
      {tampered, ""},
      {upper, ""},
      {wrong, "bad mac"},
      {no_mac, "no mac"},
      {signed_callback("hi", "m1", now - kThreemaDateWindowSeconds - 5), "date outside the window"},
      {signed_callback("hi", "m1", now + kThreemaDateWindowSeconds + 5), "date outside the window"},
      {signed_callback("hi", ""), "no message id"},
  };
  for (const auto& c : cases) {
    auto got = check_threema_callback(c.params, kGatewaySecret, now);
    EXPECT_EQ(got ? "" : got.error(), c.refusal) << form(c.params);
  }

  struct Parse {
    ThreemaParams params;
    std::optional<ChannelContent> content;
  };
  const std::vector<Parse> parses = {
      {{{"from", "ECHOECHO"}, {"text", "hello world"}}, content::Text{"hello world"}},
      {{{"from", "ECHOECHO"}, {"text", ""}, {"body", "b"}}, std::nullopt},
      {{{"from", "ECHOECHO"}, {"body", "b"}}, content::Text{"b"}},
      {{{"from", "*KESTOV1"}, {"text", "mine"}}, std::nullopt},
      {{{"text", "x"}}, std::nullopt},
      {{{"from", "ECHOECHO"}, {"text", "/help me  now"}}, content::Command{"help", {"me", "now"}}},
      {{{"from", "ECHOECHO"}, {"text", "//x"}}, content::Command{"x", {}}},
      {{{"from", "ECHOECHO"}, {"text", "/ a"}}, content::Command{"", {"a"}}},
  };
  for (const auto& p : parses) {
    auto m = parse_threema_webhook(p.params, "*KESTOV1");
    ASSERT_EQ(m.has_value(), p.content.has_value()) << form(p.params);
    if (!m) continue;
    EXPECT_EQ(m->content, *p.content);
    EXPECT_EQ(m->sender.platform_id, "ECHOECHO");
    EXPECT_FALSE(m->is_group);
  }
}

class ThreemaTest : public HookFixture {
 protected:
  test::FakeThreemaGateway gateway;
  std::shared_ptr<ThreemaAdapter> adapter(std::string secret = kGatewaySecret) {
    return std::make_shared<ThreemaAdapter>("*KESTOV1", std::move(secret), 0, loopback(gateway.api_base()));
  }
};

TEST_F(ThreemaTest, ListenerQueuesOnlyCheckedUnseenCallbacks) {
  test::LogCapture logs("channels");
  auto threema = adapter();
  auto [stream, port] = start(threema);
  EXPECT_TRUE(logs.has("info Threema Gateway adapter authenticated (ID: *KESTOV1, credits: 1234)"));
  EXPECT_FALSE(logs.has(kGatewaySecret));
  const std::vector<std::pair<std::string, std::string>> form_type = {
      {"Content-Type", "application/x-www-form-urlencoded"}};

  auto good = signed_callback("hello world", "m-1");
  auto answer = post(port, "/any/path", form(good), form_type);
  EXPECT_EQ(answer.status, 200u);
  auto got = queued(stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text_of(got[0].content), "hello world");
  EXPECT_EQ(got[0].platform_message_id, "m-1");
  EXPECT_EQ(got[0].metadata.at("nonce"), "abcd");

  auto bad = signed_callback("x", "m-2");
  bad["mac"] = threema_mac(bad, "other secret");
  for (const auto& body : {form(good), form(bad), std::string("from=ECHOECHO&text=no+mac")}) {
    EXPECT_EQ(post(port, "/", body, form_type).status, 200u);
  }
  EXPECT_TRUE(queued(stream).empty());  // a replay, a wrong MAC, no MAC
  EXPECT_EQ(request("GET", port, "/", "").status, 405u);
  EXPECT_EQ(post(port, "/", std::string(kThreemaBodyLimit + 1, 'a'), form_type).status, 413u);

  const ChannelUser echo{.platform_id = "ECHOECHO", .display_name = "ECHOECHO", .internal_user_id = std::nullopt};
  ASSERT_TRUE(on_io(threema->send(echo, content::Text{std::string(7000, 't')})).has_value());
  ASSERT_TRUE(on_io(threema->send(echo, content::Image{"u", std::nullopt})).has_value());
  auto sent = gateway.platform().sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].text.size(), 3500u);
  EXPECT_EQ(sent[2].text, "(Unsupported content type)");
  gateway.refuse_send(1, 401, "no");
  auto refused = on_io(threema->send(echo, content::Text{std::string(7000, 't')}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Threema API error 401 Unauthorized: no");
  EXPECT_EQ(gateway.platform().sent().size(), 3u);
}

TEST_F(ThreemaTest, WrongSecretFailsStartWithoutShowingIt) {
  auto threema = adapter("wrong-secret");
  auto refused = on_io(threema->start());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Threema Gateway authentication failed");
}

}  // namespace
}  // namespace kestovan::channels::hooktest
