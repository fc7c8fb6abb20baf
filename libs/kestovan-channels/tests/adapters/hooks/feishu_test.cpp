#include "support/fake_chat/feishu.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "adapters/feishu/feishu_adapter.hpp"
#include "adapters/hooks/hook_fixture.hpp"
#include "kestovan/base/crypto.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::hooktest {
namespace {

using nlohmann::json;
using namespace kestovan::channels::feishu;

json message_event(const std::string& text, const std::string& chat_type = "p2p", json mentions = nullptr,
                   const std::string& message_id = "om_1", const std::string& event_id = "ev_1") {
  json message = {{"message_id", message_id},
                  {"chat_id", "oc_chat"},
                  {"chat_type", chat_type},
                  {"message_type", "text"},
                  {"content", json{{"text", text}}.dump()}};
  if (!mentions.is_null()) message["mentions"] = mentions;
  return json{{"schema", "2.0"},
              {"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}, {"token", "vtok"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", "ou_ann"}}}, {"sender_type", "user"}}}, {"message", message}}}};
}

std::string content_name(const ChannelContent& c) {
  if (const auto* t = std::get_if<content::Text>(&c)) return "text:" + t->text;
  if (const auto* cmd = std::get_if<content::Command>(&c)) {
    std::string out = "cmd:" + cmd->name;
    for (const auto& a : cmd->args) out += "|" + a;
    return out;
  }
  return "other";
}

TEST(FeishuEvents, MessageEventsAsTable) {
  struct Case {
    json event;
    std::vector<std::string> bots;
    std::string want;  // "" for nothing
  };
  json bot_sender = message_event("hi");
  bot_sender["event"]["sender"]["sender_type"] = "bot";
  json image = message_event("x");
  image["event"]["message"]["message_type"] = "image";
  json broken = message_event("x");
  broken["event"]["message"]["content"] = "{not json";
  json other_type = message_event("x");
  other_type["header"]["event_type"] = "im.message.reaction.created_v1";
  const std::vector<Case> cases = {
      {message_event("  word  "), {}, "text:word"},
      {message_event("   "), {}, ""},
      {bot_sender, {}, ""},
      {image, {}, ""},
      {broken, {}, ""},
      {other_type, {}, ""},
      {json{{"event", message_event("x")["event"]}}, {}, ""},
      {message_event("@_user_1 hi"), {}, "text:@_user_1 hi"},  // placeholders stay outside groups
      {message_event("@_user_1 word", "group", json::array({{{"key", "@_user_1"}}})), {}, "text:word"},
      {message_event("word", "group"), {}, ""},
      {message_event("word?", "group"), {}, "text:word?"},
      {message_event("word\xEF\xBC\x9F", "group"), {}, "text:word\xEF\xBC\x9F"},
      {message_event("ask HeLpEr now", "group"), {"helper"}, "text:ask HeLpEr now"},
      {message_event("anything", "group"), {""}, "text:anything"},
      {message_event("@_user_12", "group", json::array({1})), {}, ""},
      {message_event("/run  a  b"), {}, "cmd:run|a|b"},
      {message_event("//x"), {}, "cmd:x"},
      {message_event("/"), {}, "cmd:"},
      {message_event("/name\targ"), {}, "cmd:name\targ"},
  };
  for (const auto& c : cases) {
    auto msg = parse_event(c.event, c.bots, "lark");
    EXPECT_EQ(msg ? content_name(msg->content) : "", c.want) << c.event.dump();
  }

  auto msg = parse_event(message_event("@_user_1 hi?", "group", json::array({1})), {}, "lark");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->channel, ChannelType::custom("lark"));
  EXPECT_EQ(msg->sender.platform_id, "oc_chat");
  EXPECT_EQ(msg->sender.display_name, "ou_ann");
  EXPECT_TRUE(msg->is_group);
  EXPECT_EQ(msg->metadata.at("chat_type"), "group");
  EXPECT_EQ(msg->metadata.at("mentions"), json::array({1}));
  EXPECT_EQ(msg->metadata.at(std::string(kMetaSenderUserId)), "ou_ann");
  json no_id = message_event("hi");
  no_id["event"]["message"].erase("message_id");
  no_id["event"]["message"]["root_id"] = "om_root";
  auto plain = parse_event(no_id, {}, "feishu");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->platform_message_id, "");
  EXPECT_EQ(plain->thread_id, "om_root");
  EXPECT_FALSE(plain->metadata.contains("mentions"));
}

TEST(FeishuEvents, PostsAndMentionPlaceholders) {
  const json para = json::array({{{"tag", "text"}, {"text", "see "}},
                                 {{"tag", "a"}, {"text", "docs"}, {"href", "https://x.y"}},
                                 {{"tag", "at"}, {"user_name", "Bo"}},
                                 {{"tag", "img"}, {"image_key", "k"}}});
  EXPECT_EQ(extract_text_from_post(json{{"zh_cn", {{"content", json::array({json::array({{{"tag", "text"}, {"text", "zh"}}})})}}},
                                        {"en_us", {{"content", json::array({para, json::array({{{"tag", "text"}, {"text", "two"}}})})}}}}),
            "see docs(https://x.y)@Bo\ntwo");
  EXPECT_EQ(extract_text_from_post(json{{"content", json::array({json::array({{{"tag", "text"}, {"text", "top"}}})})}}),
            "top");
  EXPECT_EQ(extract_text_from_post(json{{"content", json::array({para, "not an array"})}}), std::nullopt);
  EXPECT_EQ(extract_text_from_post(json{{"content", json::array({json::array({{{"tag", "img"}}})})}}), std::nullopt);
  EXPECT_EQ(extract_text_from_post(json::array()), std::nullopt);
  EXPECT_EQ(strip_mention_placeholders("@_user_1  hi @_user_22\tthere @_user_x"), "hi there @_user_x");
}

TEST(FeishuEvents, DedupCacheDropsTheOlderHalfAtCapacity) {
  DedupCache cache(1000);
  for (int i = 1; i <= 1000; ++i) ASSERT_FALSE(cache.check_and_insert(std::to_string(i)));
  EXPECT_FALSE(cache.check_and_insert("1001"));
  EXPECT_TRUE(cache.check_and_insert("700"));
  EXPECT_FALSE(cache.check_and_insert("300"));
  EXPECT_FALSE(cache.check_and_insert(""));
  EXPECT_TRUE(cache.check_and_insert(""));
}

TEST(FeishuEvents, DecryptEvent) {
  const std::string key = "test key";
  // `printf '{"a":1}' | openssl enc -aes-256-cbc -K $(printf 'test key' | sha256sum | cut -c1-64)
  //   -iv 30313233343536373839616263646566 | base64`, the IV in front.
  const std::string sealed = encrypt_event(R"({"a":1})", key, "0123456789abcdef");
  EXPECT_EQ(decrypt_event(sealed, key).value(), json({{"a", 1}}));
  struct Case {
    std::string text, key, error;
  };
  const std::vector<Case> cases = {
      {base::base64_encode("0123456789"), key, "Encrypted data too short"},
      {base::base64_encode("0123456789abcdef"), key, "Decryption failed: Unpad Error"},
      {base::base64_encode("0123456789abcdef12345"), key, "Decryption failed: Unpad Error"},
      {encrypt_event("not json", key, "0123456789abcdef"), key, "the decrypted text is not JSON"},
      {"%%%", key, "Invalid base64 in encrypt"},
  };
  for (const auto& c : cases) {
    auto got = decrypt_event(c.text, c.key);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  auto wrong = decrypt_event(sealed, "other key");
  ASSERT_FALSE(wrong.has_value());
}

std::string bytes_hex(std::string_view b) { return hooks::hex_encode(b, true); }

TEST(FeishuFrames, KnownBytesAndRoundTrips) {
  EXPECT_EQ(bytes_hex(encode_frame(build_ping_frame(0))), "2A0C0A0474797065120470696E67");
  EXPECT_EQ(bytes_hex(encode_frame(build_ping_frame(5))), "18052A0C0A0474797065120470696E67");
  EXPECT_EQ(encode_frame(build_ping_frame(-1)).size(), 16u + 9u);
  EXPECT_EQ(decode_frame(encode_frame(build_ping_frame(-1)))->service, -1);
  EXPECT_EQ(encode_frame(WsFrame{}), "");
  EXPECT_EQ(decode_frame("").value(), WsFrame{});

  WsFrame data;
  data.seq_id = 7;
  data.log_id = 9;
  data.service = 5;
  data.method = 1;
  data.headers = {{"type", "event"}};
  const auto ack = build_ack_frame(data, 200);
  EXPECT_EQ(*ack.payload, R"({"code":200,"data":[],"headers":{}})");
  const std::string wire = encode_frame(ack);
  EXPECT_EQ(wire.size(), 60u);
  EXPECT_EQ(bytes_hex(wire.substr(0, 8)), "0807100918052001");
  EXPECT_EQ(bytes_hex(wire.substr(23, 2)), "4223");
  EXPECT_EQ(decode_frame(wire).value(), ack);

  WsFrame empties;
  empties.payload = "";
  empties.payload_type = "";
  empties.log_id_new = "";
  empties.headers = {{"", "v"}};
  EXPECT_EQ(bytes_hex(encode_frame(empties)), "2A031201763A0042004A00");
  EXPECT_EQ(decode_frame(encode_frame(empties)).value(), empties);

  struct Bad {
    std::string bytes, error;
  };
  const std::vector<Bad> bad = {
      {"\x1A\x01", "field 3 has wire type 2, not varint"},
      {"\x08", "truncated varint"},
      {"\x42\x05" "ab", "length runs past the end of the input"},
      {std::string("\x00", 1), "field number 0"},
      {"\x0E", "invalid wire type 6"},
      {std::string("\x32\x01\xFF", 3), "field 6 is not UTF-8"},
  };
  for (const auto& b : bad) {
    auto got = decode_frame(b.bytes);
    ASSERT_FALSE(got.has_value()) << b.error;
    EXPECT_EQ(got.error(), b.error);
  }
  // Unknown fields are skipped whatever their wire type.
  EXPECT_EQ(decode_frame("\x78\x05\x7A\x02hi\x08\x03")->seq_id, 3u);
  EXPECT_EQ(ws_header({{"type", "event"}, {"type", "card"}}, "type"), "event");
}

TEST(FeishuFrames, PongIntervalAndSplitPayloads) {
  auto pong = [](std::string payload) {
    WsFrame f;
    f.headers = {{"type", "pong"}};
    f.payload = std::move(payload);
    return f;
  };
  EXPECT_EQ(parse_pong_interval(pong(R"({"ping_interval":120})")), 120u);
  EXPECT_EQ(parse_pong_interval(pong(R"({"PingInterval":90})")), 90u);
  EXPECT_EQ(parse_pong_interval(pong(R"({"ping_interval":"120","PingInterval":90})")), std::nullopt);
  EXPECT_EQ(parse_pong_interval(pong("not json")), std::nullopt);
  EXPECT_EQ(parse_pong_interval(build_ping_frame(0)), std::nullopt);

  PartBuffer buffer;
  auto part = [](std::string sum, std::string seq) {
    return std::vector<WsHeader>{{"message_id", "m"}, {"sum", sum}, {"seq", seq}};
  };
  for (const char* sum : {"1", "0", "abc", "-2"}) EXPECT_EQ(combine_payload(part(sum, "0"), "p", buffer), "p");
  EXPECT_EQ(combine_payload(part("3", "2"), "c", buffer), std::nullopt);
  EXPECT_EQ(combine_payload(part("3", "0"), "a", buffer), std::nullopt);
  EXPECT_EQ(combine_payload(part("3", "0"), "A", buffer), std::nullopt);  // replaces its slot
  EXPECT_EQ(combine_payload(part("3", "1"), "b", buffer), "Abc");
  EXPECT_TRUE(buffer.entries.empty());
  EXPECT_EQ(combine_payload(part("2", "2"), "x", buffer), std::nullopt);
  EXPECT_TRUE(buffer.entries.empty());
  EXPECT_EQ(combine_payload(part("2", "0"), "x", buffer), std::nullopt);
  EXPECT_EQ(combine_payload(part("3", "1"), "y", buffer), std::nullopt);  // another sum: the first part is gone
  EXPECT_EQ(combine_payload(part("3", "0"), "x", buffer), std::nullopt);
  EXPECT_EQ(combine_payload(part("3", "2"), "z", buffer), "xyz");
  // Incomplete payloads are bounded.
  for (std::size_t i = 0; i < PartBuffer::kMaxPayloads + 10; ++i)
    combine_payload({{"message_id", std::to_string(i)}, {"sum", "2"}}, "x", buffer);
  EXPECT_EQ(buffer.entries.size(), PartBuffer::kMaxPayloads);
}

TEST(FeishuFrames, EndpointAnswersAndServiceIds) {
  auto ok = parse_ws_endpoint_response(json::parse(R"({"code":0,"data":{"URL":"wss://h/ws","ClientConfig":{"PingInterval":120}}})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->url, "wss://h/ws");
  EXPECT_EQ(ok->ping_interval, 120u);
  EXPECT_EQ(parse_ws_endpoint_response(json::parse(R"({"code":0,"data":{"url":"u","ClientConfig":{"PingInterval":0}}})"))->ping_interval, 30u);
  EXPECT_EQ(parse_ws_endpoint_response(json::parse(R"({"code":0,"data":{"url":3,"URL":"u"}})")).error(),
            "Missing WebSocket URL in response");
  EXPECT_EQ(parse_ws_endpoint_response(json::parse(R"({"code":1})")).error(),
            "Feishu WebSocket endpoint error: unknown error");
  EXPECT_EQ(parse_ws_endpoint_response(json::parse(R"({"code":0.0,"msg":"m"})")).error(),
            "Feishu WebSocket endpoint error: m");
  const std::vector<std::pair<std::string, std::int32_t>> ids = {
      {"wss://h/ws?service_id=42", 42}, {"wss://h/ws?service_id=-7", -7},     {"wss://h/ws?service_id=abc", 0},
      {"wss://h/ws?a=1", 0},            {"wss://h/ws?Service_id=3", 0},       {"not a url?service_id=3", 0},
      {"wss://h/ws?service_id=1&service_id=2", 1},
  };
  for (const auto& [url, id] : ids) EXPECT_EQ(parse_service_id(url), id) << url;
  EXPECT_EQ(parse_feishu_region("INTL"), FeishuRegion::Lark);
  EXPECT_EQ(parse_feishu_region("International"), FeishuRegion::Lark);
  EXPECT_EQ(parse_feishu_region(" lark"), FeishuRegion::Feishu);
  EXPECT_EQ(parse_feishu_region(""), FeishuRegion::Feishu);
}

class FeishuTest : public HookFixture {
 protected:
  test::FakeFeishu fake;
  std::shared_ptr<std::atomic<long>> elapsed = std::make_shared<std::atomic<long>>(0);
  const ChannelUser chat{.platform_id = "oc_chat", .display_name = "ou_ann", .internal_user_id = std::nullopt};

  std::shared_ptr<FeishuAdapter> adapter(FeishuWebhookSettings hook = {std::nullopt, "vtok", std::nullopt},
                                         FeishuRegion region = FeishuRegion::Feishu,
                                         std::string secret = "feishu-secret") {
    const auto base = std::chrono::steady_clock::now();
    auto clock = [base, e = elapsed] { return base + std::chrono::seconds(e->load()); };
    return FeishuAdapter::with_config("cli_app", std::move(secret), 0, region, std::move(hook), {},
                                      loopback(fake.api_base()), clock);
  }
  Answer callback(std::uint16_t port, const json& body, const std::string& path = "/feishu/webhook") {
    return post(port, path, body.dump(), {{"Content-Type", "application/json; charset=utf-8"}});
  }
};

TEST_F(FeishuTest, StartChecksAndSends) {
  test::LogCapture logs("channels");
  auto lark = adapter({std::nullopt, "vtok", std::nullopt}, FeishuRegion::Lark);
  EXPECT_EQ(lark->name(), "lark");
  start(lark);
  EXPECT_TRUE(logs.has("info Lark adapter authenticated as Helper"));

  ASSERT_TRUE(on_io(lark->send(chat, content::Text{std::string(4001, 'f')})).has_value());
  ASSERT_TRUE(on_io(lark->send(chat, content::Text{""})).has_value());
  ASSERT_TRUE(on_io(lark->send(chat, content::Image{"u", std::nullopt})).has_value());
  auto sent = fake.platform().sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].text.size(), 4000u);
  EXPECT_EQ(sent[1].text, "f");
  EXPECT_EQ(sent[2].text, "");
  EXPECT_EQ(sent[3].text, "(Unsupported content type)");
  EXPECT_EQ(sent[0].chat, "oc_chat");
  EXPECT_EQ(sent[0].request.query, "receive_id_type=chat_id");

  // A refused piece fails the send and stops it; so does an HTTP refusal.
  fake.refuse_send(1, 200, R"({"code":230002,"msg":"bot not in chat"})");
  auto refused = on_io(lark->send(chat, content::Text{std::string(8001, 'g')}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Lark send message API error: bot not in chat");
  fake.refuse_send(2, 400, "bad");
  auto http = on_io(lark->send(chat, content::Text{std::string(8001, 'g')}));
  ASSERT_FALSE(http.has_value());
  EXPECT_EQ(http.error(), "Lark send message error 400 Bad Request: bad");
  EXPECT_EQ(fake.platform().sent().size(), 5u);

  auto wrong = adapter({std::nullopt, "vtok", std::nullopt}, FeishuRegion::Feishu, "bad");
  auto no = on_io(wrong->start());
  ASSERT_FALSE(no.has_value());
  EXPECT_EQ(no.error(), "Feishu token error: app secret invalid");
  auto unchecked = adapter({});
  auto refused_start = on_io(unchecked->start());
  ASSERT_FALSE(refused_start.has_value());
  EXPECT_TRUE(refused_start.error().starts_with("Feishu webhook mode: `verification_token` or `encrypt_key_env`"));
}

TEST_F(FeishuTest, TokenReusedUntilItsMarginAndFetchedOnceUnderConcurrentSends) {
  auto feishu = adapter();
  std::promise<void> gate;
  fake.hold_tokens(gate.get_future().share());
  auto a = kestovan::test::spawn_future(io, feishu->send(chat, content::Text{"a"}));
  auto b = kestovan::test::spawn_future(io, feishu->send(chat, content::Text{"b"}));
  ASSERT_TRUE(fake.platform().server().wait_for_requests(1, std::chrono::seconds(10)));
  on_io([]() -> asio::awaitable<void> { co_return; }());
  gate.set_value();
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());
  EXPECT_EQ(fake.token_requests(), 1u);
  fake.hold_tokens({});

  fake.token_lifetime(std::nullopt);  // reused for 6900 s
  elapsed->store(6901);
  ASSERT_TRUE(on_io(feishu->get_token()).has_value());
  EXPECT_EQ(fake.token_requests(), 2u);
  elapsed->store(6901 + 6899);
  ASSERT_TRUE(on_io(feishu->get_token()).has_value());
  EXPECT_EQ(fake.token_requests(), 2u);
  fake.token_lifetime(200);  // too short to keep
  elapsed->store(6901 + 6900);
  ASSERT_TRUE(on_io(feishu->get_token()).has_value());
  ASSERT_TRUE(on_io(feishu->get_token()).has_value());
  EXPECT_EQ(fake.token_requests(), 4u);
}

TEST_F(FeishuTest, WebhookCallbacksAsTable) {
  const std::string key = "enc-key";
  auto feishu = adapter({std::nullopt, "vtok", std::nullopt});
  auto [stream, port] = start(feishu);
  auto sealed_feishu = adapter({"/hook", std::nullopt, key});
  auto [sealed_stream, sealed_port] = start(sealed_feishu);
  auto seal = [&](const json& j, const std::string& k) {
    return json{{"encrypt", encrypt_event(j.dump(), k, "fedcba9876543210")}};
  };
  json old_format = {{"token", "vtok"},
                     {"event",
                      {{"type", "message"},
                       {"text", "/status"},
                       {"open_id", "ou_old"},
                       {"open_chat_id", "oc_old"},
                       {"open_message_id", "om_old"},
                       {"chat_type", "group"}}}};
  json other_token = message_event("hi", "p2p", nullptr, "om_9", "ev_9");
  other_token["header"]["token"] = "nope";
  struct Case {
    bool sealed_adapter;
    json body;
    unsigned status;
    std::string answer;
    std::string queued;  // content of the one queued message, "" for none
  };
  const std::vector<Case> cases = {
      {false, {{"type", "url_verification"}, {"token", "vtok"}, {"challenge", 42}}, 200, R"({"challenge":42})", ""},
      {false, {{"type", "url_verification"}, {"token", "vtok"}}, 200, R"({"challenge":""})", ""},
      {false, {{"type", "url_verification"}, {"token", "other"}, {"challenge", "c"}}, 403, "{}", ""},
      {false, {{"type", "url_verification"}, {"challenge", "c"}}, 403, "{}", ""},
      {false, message_event("hello"), 200, R"({"code":0})", "text:hello"},
      {false, message_event("hello again"), 200, R"({"code":0})", ""},  // same event id
      {false, message_event("same message", "p2p", nullptr, "om_1", "ev_2"), 200, R"({"code":0})", ""},
      {false, other_token, 403, "{}", ""},
      {false, message_event("after refusal", "p2p", nullptr, "om_9", "ev_9"), 200, R"({"code":0})",
       "text:after refusal"},  // the refused delivery left no trace
      {false, old_format, 200, R"({"code":0})", "cmd:status"},
      {false, seal(message_event("sealed"), key), 403, "{}", ""},  // no key here: read as plain, so no token
      {true, seal(message_event("sealed", "p2p", nullptr, "om_s", "ev_s"), key), 200, R"({"code":0})", "text:sealed"},
      {true, seal({{"type", "url_verification"}, {"challenge", "in"}}, key), 200, R"({"challenge":"in"})", ""},
      {true, seal(message_event("x", "p2p", nullptr, "om_w", "ev_w"), "wrong"), 400, R"({"error":"decrypt failed"})",
       ""},
      {true, {{"encrypt", base::base64_encode("short")}}, 400, R"({"error":"decrypt failed"})", ""},
      {true, message_event("plain", "p2p", nullptr, "om_p", "ev_p"), 400, R"({"error":"decrypt failed"})", ""},
  };
  for (const auto& c : cases) {
    auto answer = callback(c.sealed_adapter ? sealed_port : port, c.body, c.sealed_adapter ? "/hook" : "/feishu/webhook");
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(answer.body, c.answer) << c.body.dump();
    auto got = queued(c.sealed_adapter ? sealed_stream : stream);
    ASSERT_EQ(got.size(), c.queued.empty() ? 0u : 1u) << c.body.dump();
    if (!c.queued.empty()) {
      EXPECT_EQ(content_name(got[0].content), c.queued);
    }
    if (c.queued == "cmd:status") {
      EXPECT_TRUE(got[0].is_group);
      EXPECT_EQ(got[0].sender.platform_id, "oc_old");
    }
  }
  EXPECT_EQ(request("GET", port, "/feishu/webhook", "").status, 405u);
  EXPECT_EQ(callback(port, message_event("x"), "/other").status, 404u);
  EXPECT_EQ(post(port, "/feishu/webhook", "{nope", {{"Content-Type", "application/json"}}).status, 400u);
  EXPECT_EQ(post(port, "/feishu/webhook", "{}", {{"Content-Type", "text/plain"}}).status, 415u);
}

// The long connection against the fake's WebSocket side.
class FeishuLongConnection : public FeishuTest {
 protected:
  std::shared_ptr<FeishuAdapter> ws_adapter() {
    auto a = FeishuAdapter::new_websocket("cli_app", "feishu-secret", FeishuRegion::Feishu, {},
                                          loopback(fake.api_base()));
    a->reconnect_initial = std::chrono::milliseconds(20);
    return a;
  }
  // A long-connection adapter started against the fake's "/ws" route, once its first
  // WebSocket is up.
  struct Connected {
    std::shared_ptr<FeishuAdapter> adapter;
    std::optional<ChannelStream> stream;
  };
  Connected start_connected() {
    fake.platform().server().on_websocket("/ws", test::WebSocketRoute{});
    Connected c{ws_adapter(), std::nullopt};
    auto stream = on_io(c.adapter->start());
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error());
    if (!stream) return c;
    started.push_back(c.adapter);
    c.stream = std::move(*stream);
    EXPECT_TRUE(fake.platform().server().wait_for_websockets(1, std::chrono::seconds(10)));
    return c;
  }
  static std::string event_frame(const json& event, std::uint64_t seq, std::vector<WsHeader> extra = {}) {
    WsFrame f;
    f.seq_id = seq;
    f.service = 5;
    f.method = kMethodData;
    f.headers = {{"type", "event"}};
    for (auto& h : extra) f.headers.push_back(h);
    f.payload = event.dump();
    return encode_frame(f);
  }
  static std::vector<WsFrame> acks(const test::WsTestConnection& ws) {
    std::vector<WsFrame> out;
    for (const auto& f : ws.received()) {
      auto d = decode_frame(f.data);
      if (d && d->method == kMethodData) out.push_back(*d);
    }
    return out;
  }
};

TEST_F(FeishuLongConnection, EventsAreAcknowledgedDeduplicatedAndReassembled) {
  auto [feishu, stream] = start_connected();
  ASSERT_TRUE(stream.has_value());
  auto conn = fake.platform().server().websockets()[0];
  EXPECT_EQ(conn->upgrade().query, "device_id=d1&service_id=5");
  auto endpoint = fake.platform().server().requests_to("/callback/ws/endpoint");
  ASSERT_EQ(endpoint.size(), 1u);
  EXPECT_EQ(json::parse(endpoint[0].body), json({{"AppID", "cli_app"}, {"AppSecret", "feishu-secret"}}));

  conn->send_binary(event_frame(message_event("one"), 1));
  conn->send_binary(event_frame(message_event("one again"), 2));                               // same event id
  conn->send_binary(event_frame(message_event("same msg", "p2p", nullptr, "om_1", "ev_b"), 3));  // same message
  const std::string whole = message_event("split", "p2p", nullptr, "om_2", "ev_c").dump();
  const std::size_t third = whole.size() / 3;
  for (int i : {2, 0, 1}) {
    WsFrame f;
    f.seq_id = 10 + i;
    f.method = kMethodData;
    f.headers = {{"type", "event"}, {"message_id", "big"}, {"sum", "3"}, {"seq", std::to_string(i)}};
    f.payload = whole.substr(third * i, i == 2 ? std::string::npos : third);
    conn->send_binary(encode_frame(f));
  }
  WsFrame card;
  card.method = kMethodData;
  card.headers = {{"type", "card"}};
  card.payload = "{}";
  conn->send_binary(encode_frame(card));
  conn->send_binary("\xFF\xFF");  // no frame: dropped, the connection goes on
  WsFrame broken = card;
  broken.headers = {{"type", "event"}};
  broken.payload = "not json";
  broken.seq_id = 20;
  conn->send_binary(encode_frame(broken));

  auto first = on_io(stream->receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(content_name(first->content), "text:one");
  auto second = on_io(stream->receive());
  ASSERT_TRUE(second);
  EXPECT_EQ(content_name(second->content), "text:split");
  ASSERT_TRUE(conn->wait_for_frames(5, std::chrono::seconds(10)));
  auto got = acks(*conn);
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::uint64_t> seqs;
  for (const auto& a : got) seqs.push_back(a.seq_id);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 11, 20}));
  EXPECT_EQ(*got[0].payload, R"({"code":200,"data":[],"headers":{}})");
  EXPECT_EQ(got[0].service, 5);
  EXPECT_EQ(*got[4].payload, R"({"code":500,"data":[],"headers":{}})");
  EXPECT_TRUE(queued(*stream).empty());
}

TEST_F(FeishuLongConnection, ReconnectsAfterADropAndStopsOnShutdown) {
  test::LogCapture logs("channels");
  auto [feishu, stream] = start_connected();
  ASSERT_TRUE(stream.has_value());
  fake.platform().server().websockets()[0]->drop();
  ASSERT_TRUE(fake.platform().server().wait_for_websockets(2, std::chrono::seconds(10)));
  auto second = fake.platform().server().websockets()[1];
  second->send_binary(event_frame(message_event("after"), 1));
  auto msg = on_io(stream->receive());
  ASSERT_TRUE(msg);
  EXPECT_EQ(content_name(msg->content), "text:after");
  on_io(feishu->stop());
  EXPECT_TRUE(ends(*stream));
  EXPECT_TRUE(second->wait_closed(std::chrono::seconds(10)));
  EXPECT_TRUE(logs.has("info Feishu WebSocket shutting down"));
  EXPECT_TRUE(logs.has("info Feishu WebSocket loop stopped"));
  EXPECT_TRUE(logs.has("warning Feishu WebSocket reconnecting in"));

  // A refused endpoint is retried too.
  fake.endpoint_answer(403, "denied");
  auto again = ws_adapter();
  auto s2 = on_io(again->start());
  ASSERT_TRUE(s2.has_value());
  started.push_back(again);
  ASSERT_TRUE(fake.platform().server().wait_for_requests(fake.platform().server().request_count() + 2,
                                                         std::chrono::seconds(10)));
  on_io(again->stop());
  EXPECT_TRUE(ends(*s2));
  EXPECT_TRUE(logs.has("error Feishu WebSocket error: Feishu WebSocket endpoint request failed 403 Forbidden: denied"));
}

TEST_F(FeishuLongConnection, AServerCloseIsLoggedWithItsCodeAndReasonAndPongsAtDebug) {
  test::LogCapture logs("channels");
  auto [feishu, stream] = start_connected();
  ASSERT_TRUE(stream.has_value());
  auto first = fake.platform().server().websockets()[0];
  ASSERT_TRUE(first->send_pong("hb"));
  first->close(4000, "going \"away\"");
  // The pong and the close are read before the reconnect begins.
  ASSERT_TRUE(fake.platform().server().wait_for_websockets(2, std::chrono::seconds(10))) << logs.text();
  EXPECT_EQ(logs.count("debug Feishu WebSocket pong"), 1u) << logs.text();
  EXPECT_TRUE(
      logs.has(R"(info Feishu WebSocket closed by server: Some(CloseFrame { code: 4000, reason: "going \"away\"" }))"))
      << logs.text();
  EXPECT_TRUE(logs.has("info Feishu WebSocket connection closed")) << logs.text();
  on_io(feishu->stop());
  EXPECT_TRUE(ends(*stream));
}

}  // namespace
}  // namespace kestovan::channels::hooktest
