#include "support/fake_chat/wecom.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "adapters/hooks/hook_fixture.hpp"
#include "adapters/wecom/wecom_adapter.hpp"
#include "adapters/wecom/wecom_crypto.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::hooktest {
namespace {

// 32 bytes "abcdefghijklmnopqrstuvwxyz012345" as WeCom writes the key (43 characters, no "=").
const std::string kAesKey = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXowMTIzNDU";
// Made with `openssl enc -aes-256-cbc -nopad` over the key, its first 16 bytes as IV, and
// the plain layout: 16 random bytes, big-endian length, message, receiver id, 32-byte padding.
const std::string kEncryptedXml =
    "EFCWRCcxTglI8I8M/"
    "n3YftXOetF5z8QSwk00BfkQTvwwQnJQQHGbiKc8PY+qL4c35TproEi1fjTv9PngdOPOQbj6RyabgSaR9q0oDU2bq6z8B0DtYUiz"
    "5gqbnY/3gm6kTBlvl5lHwIApRMg2Ac48C2wHQ94OLyEXwU33Vao870AomaNOXwUTe7qOt6RamJCwdoTYVsa8mgnXjxNOH1O9z2jVJhVknkp88lQNo4"
    "Mp4oF8GstLiVRxpeOC+gY1gb3uvK2RLvBWOM++3ZPfooYTDmeuKQsLu05tBIAzNbXD3oNBJkD9SHLzyV+CgtTnGKhRhDTEMCNDFdRsg4+ZCzj7oQ="
    "=";
// "12345" with 32 bytes of padding.
const std::string kEncryptedEcho =
    "EFCWRCcxTglI8I8M/n3YfnfwAuHeYcO5PpKz+D8YFEPtndyGpTkFkAAIWVo2Ld/wbi8w9BWDMQ++eYfqxlsJjA==";
const std::string kToken = "cbtoken";

TEST(WeComCrypto, SignatureAndPayloadVectors) {
  // `printf 1372623149140965981encok | openssl sha1`: the values sorted as bytes.
  EXPECT_EQ(wecom_signature("tok", "1409659813", "1372623149", "enc"), "6ee51dfd61f94cc49dcf2bcfac348a3546b94881");
  EXPECT_TRUE(
      is_valid_wecom_signature("tok", "1409659813", "1372623149", "enc", "6ee51dfd61f94cc49dcf2bcfac348a3546b94881"));
  EXPECT_FALSE(
      is_valid_wecom_signature("tok", "1409659813", "1372623149", "enc", "6EE51DFD61F94CC49DCF2BCFAC348A3546B94881"));
  EXPECT_EQ(wecom_signature("a", "9", "10", "b"), wecom_signature("b", "10", "a", "9"));

  auto xml = decode_wecom_payload(kAesKey, kEncryptedXml);
  ASSERT_TRUE(xml.has_value()) << xml.error();
  EXPECT_TRUE(xml->starts_with("<xml><ToUserName>"));
  EXPECT_EQ(decode_wecom_payload(kAesKey, kEncryptedEcho).value(), "12345");  // padding of 32 accepted
  EXPECT_EQ(decode_wecom_payload(kAesKey, encode_wecom_payload(kAesKey, "", "")).value(), "");

  struct Case {
    std::string key, text, error;
  };
  const std::vector<Case> errors = {
      {kAesKey + "=", kEncryptedEcho, "aes key decode error: "},
      {kAesKey.substr(0, 42), kEncryptedEcho, "aes key decode error: "},
      {kAesKey, kEncryptedEcho.substr(0, kEncryptedEcho.size() - 2), "base64 decode error: "},
      {kAesKey, "", "decrypted payload is empty"},
      {kAesKey, "MTIzNDU2Nzg5MDEyMzQ1", "decrypt error: Unpad Error"},  // 15 bytes
      {kAesKey, encode_wecom_payload(kAesKey, "", "").substr(0, 24) + "====", "base64 decode error"},
  };
  for (const auto& c : errors) {
    auto got = decode_wecom_payload(c.key, c.text);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  }
}

TEST(WeComCrypto, XmlFields) {
  auto fields = parse_wecom_xml_fields(
      "<xml><A><![CDATA[  two words  ]]></A><B>1</B><B>2</B><Empty/><N><i>inner</i></N><!-- c --></xml>");
  ASSERT_TRUE(fields.has_value()) << fields.error();
  EXPECT_EQ(fields->at("A"), "two words");
  EXPECT_EQ(fields->at("B"), "2");
  EXPECT_EQ(fields->at("Empty"), "");
  EXPECT_EQ(fields->at("N"), "inner");
  EXPECT_EQ(parse_wecom_xml_fields("<xml><A>&lt;&#65;</A></xml>")->at("A"), "<A");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"<XML><A>1</A></XML>", "root element is not <xml>"},
      {"<xml><A>1</xml>", "invalid xml: "},
      {"<!DOCTYPE xml [<!ENTITY e \"boom\">]><xml><A>&e;</A></xml>", "invalid xml: "},
      {"", "invalid xml: "},
  };
  for (const auto& [doc, error] : refused) {
    auto got = parse_wecom_xml_fields(doc);
    ASSERT_FALSE(got.has_value()) << doc;
    EXPECT_TRUE(got.error().starts_with(error)) << got.error();
  }
}

TEST(WeComCrypto, PostBodyChecksInOrder) {
  const std::string body =
      "<xml><ToUserName>ww1</ToUserName><Encrypt><![CDATA[" + kEncryptedXml + "]]></Encrypt></xml>";
  const std::string sig = wecom_signature(kToken, "1700000000", "n1", kEncryptedXml);
  const WeComQuery good = {{"timestamp", "1700000000"}, {"nonce", "n1"}, {"msg_signature", sig}};
  auto fields = decode_wecom_post_body(kToken, kAesKey, good, body);
  ASSERT_TRUE(fields.has_value()) << fields.error();
  EXPECT_EQ(fields->at("Content"), "hello there");
  EXPECT_EQ(fields->at("FromUserName"), "zhangsan");
  EXPECT_FALSE(fields->contains("Encrypt"));

  struct Case {
    std::optional<std::string> token, key;
    WeComQuery query;
    std::string body, error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kAesKey, good, body, "missing WeCom callback token"},
      {kToken, kAesKey, {}, body, "missing timestamp"},
      {kToken, kAesKey, {{"timestamp", "1"}}, body, "missing nonce"},
      {kToken, kAesKey, {{"timestamp", "1"}, {"nonce", "n"}}, body, "missing msg_signature"},
      {kToken,
       kAesKey,
       {{"timestamp", "1700000000"}, {"nonce", "n1"}, {"msg_signature", "00"}},
       body,
       "invalid WeCom callback signature"},
      {kToken, std::nullopt, good, body, "missing WeCom encoding_aes_key"},
      {kToken, kAesKey, good, "<xml><MsgType>text</MsgType></xml>", "the callback carries no Encrypt field"},
  };
  for (const auto& c : cases) {
    auto got = decode_wecom_post_body(c.token, c.key, c.query, c.body);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

class WeComTest : public HookFixture {
 protected:
  test::FakeWeCom fake;
  std::shared_ptr<std::atomic<long>> elapsed = std::make_shared<std::atomic<long>>(0);
  std::shared_ptr<WeComAdapter> adapter(std::optional<std::string> token = kToken,
                                        std::optional<std::string> key = kAesKey) {
    const auto base = std::chrono::steady_clock::now();
    auto clock = [base, e = elapsed] { return base + std::chrono::seconds(e->load()); };
    return WeComAdapter::with_verification("ww1corp", "1000002", "wecom-secret", 0, std::move(key), std::move(token),
                                           loopback(fake.api_base()), clock);
  }
  static std::string encrypted_post(const std::string& inner, const std::string& nonce = "n1") {
    const std::string enc = encode_wecom_payload(kAesKey, inner, "ww1corp");
    return "/wecom/webhook?timestamp=1700000000&nonce=" + nonce +
           "&msg_signature=" + wecom_signature(kToken, "1700000000", nonce, enc) + "|" + "<xml><Encrypt><![CDATA[" +
           enc + "]]></Encrypt></xml>";
  }
  Answer post_encrypted(std::uint16_t port, const std::string& inner) {
    const std::string both = encrypted_post(inner);
    const auto bar = both.find('|');
    return post(port, both.substr(0, bar), both.substr(bar + 1));
  }
};

TEST_F(WeComTest, VerificationAndCallbacks) {
  auto wecom = adapter();
  auto [stream, port] = start(wecom);
  const std::string sig = wecom_signature(kToken, "1700000000", "n1", kEncryptedEcho);
  auto url_encode = [](const std::string& s) { return hooks::url_encode(s); };
  struct Get {
    std::string query;
    unsigned status;
    std::string body;
  };
  const std::vector<Get> gets = {
      {"?msg_signature=" + sig + "&timestamp=1700000000&nonce=n1&echostr=" + url_encode(kEncryptedEcho), 200, "12345"},
      {"?msg_signature=" + sig + "&timestamp=1700000001&nonce=n1&echostr=" + url_encode(kEncryptedEcho), 403,
       "invalid WeCom callback signature"},
      {"?timestamp=1&nonce=n1&echostr=x", 400, "missing WeCom verification parameters"},
  };
  for (const auto& g : gets) {
    auto answer = request("GET", port, "/wecom/webhook" + g.query, "");
    EXPECT_EQ(answer.status, g.status) << g.query;
    EXPECT_EQ(answer.body, g.body) << g.query;
  }

  struct Post {
    std::string inner;
    std::size_t queued;
  };
  const std::vector<Post> posts = {
      {"<xml><MsgType>text</MsgType><FromUserName>zs</FromUserName><Content>/help</Content><MsgId>9</MsgId></xml>", 1},
      {"<xml><MsgType>event</MsgType><Event>subscribe</Event><FromUserName>zs</FromUserName></xml>", 1},
      {"<xml><MsgType>event</MsgType><Event>subscribe</Event></xml>", 0},
      {"<xml><MsgType>Text</MsgType><FromUserName>zs</FromUserName><Content>x</Content></xml>", 0},
      {"<xml><MsgType>text</MsgType><FromUserName>zs</FromUserName><Content></Content></xml>", 0},
      {"<xml><MsgType>image</MsgType><FromUserName>zs</FromUserName></xml>", 0},
  };
  for (const auto& p : posts) {
    auto answer = post_encrypted(port, p.inner);
    EXPECT_EQ(answer.status, 200u) << p.inner;
    EXPECT_EQ(answer.body, "success");
    auto got = queued(stream);
    ASSERT_EQ(got.size(), p.queued) << p.inner;
    if (p.inner.find("/help") != std::string::npos) {
      EXPECT_EQ(got[0].content, (ChannelContent{content::Text{"/help"}}));  // no commands on WeCom
      EXPECT_EQ(got[0].platform_message_id, "9");
      EXPECT_EQ(got[0].sender.platform_id, "zs");
    }
  }
  // A wrong signature, or a plain body, is one answer: the body did not decode.
  test::LogCapture logs("channels");
  auto both = encrypted_post("<xml><MsgType>text</MsgType></xml>");
  auto target = both.substr(0, both.find('|'));
  target.replace(target.find("nonce=n1"), 8, "nonce=n2");
  EXPECT_EQ(post(port, target, both.substr(both.find('|') + 1)).body, "invalid WeCom callback body");
  EXPECT_EQ(post(port, "/wecom/webhook", "<xml><MsgType>text</MsgType><FromUserName>x</FromUserName></xml>").status,
            400u);
  EXPECT_TRUE(logs.has("warning Failed to parse WeCom callback body error=invalid WeCom callback signature"));
  EXPECT_TRUE(queued(stream).empty());
}

TEST_F(WeComTest, WithoutCallbackMaterialItDoesNotStart) {
  for (auto wecom : {adapter(std::nullopt), adapter(kToken, std::nullopt), adapter("", kAesKey)}) {
    auto refused = on_io(wecom->start());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("WeCom: `token` and `encoding_aes_key` are required"));
  }
  EXPECT_EQ(fake.token_requests(), 0u);
}

TEST_F(WeComTest, TokenIsReusedUntilItsMarginAndFetchedOnceUnderConcurrentSends) {
  auto wecom = adapter();
  const ChannelUser zs{.platform_id = "zs", .display_name = "zs", .internal_user_id = std::nullopt};
  std::promise<void> gate;
  fake.hold_tokens(gate.get_future().share());
  auto a = kestovan::test::spawn_future(io, wecom->send(zs, content::Text{"a"}));
  auto b = kestovan::test::spawn_future(io, wecom->send(zs, content::Text{"b"}));
  ASSERT_TRUE(fake.platform().server().wait_for_requests(1, std::chrono::seconds(10)));
  on_io([]() -> asio::awaitable<void> { co_return; }());  // both sends have reached the cache by now
  gate.set_value();
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());
  EXPECT_EQ(fake.token_requests(), 1u);
  fake.hold_tokens({});

  fake.token_lifetime(std::nullopt);  // the next token gets the 7200 s default
  elapsed->store(7200 - 300 + 1);     // inside the margin of the first token
  ASSERT_TRUE(on_io(wecom->send(zs, content::Text{"c"})).has_value());
  EXPECT_EQ(fake.token_requests(), 2u);
  elapsed->store(7200 - 300 + 1 + 6899);
  ASSERT_TRUE(on_io(wecom->send(zs, content::Text{"d"})).has_value());
  EXPECT_EQ(fake.token_requests(), 2u);
  elapsed->store(7200 - 300 + 1 + 6900);
  ASSERT_TRUE(on_io(wecom->send(zs, content::Text{"e"})).has_value());
  EXPECT_EQ(fake.token_requests(), 3u);
  EXPECT_EQ(fake.platform().sent().back().request.query, "access_token=tok-3");
}

TEST_F(WeComTest, SendsPiecesAndRefusals) {
  auto wecom = adapter();
  const ChannelUser zs{.platform_id = "zs", .display_name = "zs", .internal_user_id = std::nullopt};
  ASSERT_TRUE(on_io(wecom->send(zs, content::Text{std::string(2049, 'w')})).has_value());
  auto sent = fake.platform().sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text.size(), 2048u);
  EXPECT_EQ(sent[0].request.body.substr(0, 40), R"({"agentid":"1000002","msgtype":"text","t)");
  fake.refuse_send(2, R"({"errcode":45009,"errmsg":"api freq out of limit"})");
  auto failed = on_io(wecom->send(zs, content::Text{std::string(5000, 'w')}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "WeCom send error: 45009 - api freq out of limit");
  EXPECT_EQ(fake.platform().sent().size(), 3u);
  test::LogCapture logs("channels");
  ASSERT_TRUE(on_io(wecom->send(zs, content::Image{"u", std::nullopt})).has_value());
  EXPECT_TRUE(logs.has("warning WeCom: unsupported content type"));

  auto wrong = WeComAdapter::with_verification("ww1corp", "1", "bad", 0, kAesKey, kToken, loopback(fake.api_base()));
  auto refused = on_io(wrong->start());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "WeCom API error: 40001 - invalid credential");
}

}  // namespace
}  // namespace kestovan::channels::hooktest
