#include "adapters/nostr/nostr.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/adapter_run.hpp"
#include "adapters/nostr/nostr_crypto.hpp"
#include "kestovan/base/crypto.hpp"
#include "support/fake_chat/platform.hpp"

namespace kestovan::channels {
namespace {

using nlohmann::json;
using testing::AdapterRun;
using namespace std::chrono_literals;

nostr::Bytes32 b32(std::string_view hex) {
  auto raw = nostr::from_hex(hex);
  nostr::Bytes32 out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

TEST(NostrCrypto, PublishedVectors) {
  // BIP-340 test vectors 0 and 1: public key and signature.
  auto k0 = nostr::Keys::from_secret(b32("0000000000000000000000000000000000000000000000000000000000000003"));
  ASSERT_TRUE(k0);
  EXPECT_EQ(k0->public_hex(), "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
  EXPECT_EQ(k0->sign(nostr::Bytes32{}, nostr::Bytes32{}),
            "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca8215"
            "25f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f477df4900d310536c0");
  auto k1 = nostr::Keys::from_secret(b32("b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef"));
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->public_hex(), "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659");
  const auto msg1 = b32("243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89");
  const auto sig1 = k1->sign(msg1, b32("0000000000000000000000000000000000000000000000000000000000000001"));
  EXPECT_EQ(sig1,
            "6896bd60eeae296db48a229ff71dfe071bde413e6d43f917dc8dcf8c78de3341"
            "8906d11ac976abccb20b091292bff4ea897efcb639ea871cfa95f6de339e4b0a");
  EXPECT_TRUE(nostr::verify_signature(k1->public_hex(),
                                      "243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89", sig1));
  EXPECT_FALSE(nostr::verify_signature(k0->public_hex(),
                                       "243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89", sig1));

  // NIP-19's nsec example and bech32's own rules.
  auto nsec = nostr::parse_secret_key("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5");
  ASSERT_TRUE(nsec);
  EXPECT_EQ(nostr::to_hex(nsec->data(), 32), "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa");
  EXPECT_EQ(nostr::bech32_encode("nsec", {nsec->begin(), nsec->end()}),
            "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5");
  EXPECT_FALSE(nostr::parse_secret_key("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe6"));
  EXPECT_FALSE(nostr::bech32_decode("NSEC1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5"));  // mixed case
  EXPECT_FALSE(nostr::parse_secret_key("abc"));

  // NIP-01: the id is the sha256 of the compact array form.
  json event = {{"pubkey", k0->public_hex()},
                {"created_at", 1700000000},
                {"kind", 4},
                {"tags", json::array({json::array({"p", k1->public_hex()})})},
                {"content", "a \"q\"\n/é"}};
  const std::string form =
      "[0,\"" + k0->public_hex() + "\",1700000000,4,[[\"p\",\"" + k1->public_hex() + "\"]],\"a \\\"q\\\"\\n/é\"]";
  EXPECT_EQ(nostr::event_id(event), base::sha256_hex(form));

  // NIP-04: both sides derive one secret; the payload is base64 and the iv.
  auto s01 = k0->shared_secret(k1->public_hex());
  auto s10 = k1->shared_secret(k0->public_hex());
  ASSERT_TRUE(s01 && s10);
  EXPECT_EQ(*s01, *s10);
  std::array<std::uint8_t, 16> iv{};
  const auto sealed = nostr::nip04_encrypt(*s01, "hello nostr", iv);
  EXPECT_TRUE(sealed.ends_with("?iv=AAAAAAAAAAAAAAAAAAAAAA=="));
  EXPECT_EQ(nostr::nip04_decrypt(*s10, sealed), "hello nostr");
  EXPECT_FALSE(nostr::nip04_decrypt(*s10, "garbage"));
}

// An identity that writes to the adapter, signing its events as a real client would.
struct NostrPeer {
  nostr::Keys keys = *nostr::Keys::from_secret(b32("b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef"));

  json dm(const std::string& to, const std::string& text, std::int64_t at = 1700000000) const {
    json e = {{"pubkey", keys.public_hex()},
              {"created_at", at},
              {"kind", 4},
              {"tags", json::array({json::array({"p", to})})},
              {"content", nostr::nip04_encrypt(*keys.shared_secret(to), text)}};
    e["id"] = nostr::event_id(e);
    e["sig"] = keys.sign(b32(e["id"].get<std::string>()));
    return e;
  }
};

TEST(NostrRelays, OneDeliveryPerEventAndEveryPieceToEveryRelay) {
  test::FakeChatPlatform platform;
  auto& server = platform.server();
  test::WebSocketRoute relay;
  relay.on_frame = [](test::WsTestConnection& ws, const test::WsFrame& f) {
    auto j = json::parse(f.data);
    if (j[0] == "EVENT") ws.send_text(json::array({"OK", j[1]["id"], true, ""}).dump());
  };
  server.on_websocket("/r1", relay);
  server.on_websocket("/r2", relay);
  const std::string own_secret = "0000000000000000000000000000000000000000000000000000000000000003";
  NostrAdapter adapter(own_secret, {server.ws_url() + "/r1", server.ws_url() + "/r2"});
  const auto own = *adapter.derive_pubkey();
  AdapterRun run;
  ASSERT_TRUE(run.start(adapter));
  ASSERT_TRUE(server.wait_for_websockets(2, 10s));
  auto subs = server.websockets();
  for (auto& c : subs) {
    ASSERT_TRUE(c->wait_for_frames(1, 10s));
    EXPECT_EQ(json::parse(c->received()[0].data),
              json::parse(R"(["REQ","duskwell-sub",{"#p":[")" + own + R"("],"kinds":[4],"limit":0}])"));
  }
  NostrPeer peer;
  auto good = peer.dm(own, "/agent  foo   bar");
  auto forged = peer.dm(own, "forged");
  forged["sig"] = good["sig"];
  auto wrong_id = peer.dm(own, "tampered");
  wrong_id["content"] = good["content"];
  for (auto& c : subs) {
    c->send_text(json::array({"EVENT", "duskwell-sub", forged}).dump());
    c->send_text(json::array({"EVENT", "duskwell-sub", wrong_id}).dump());
    c->send_text(json::array({"EVENT", "duskwell-sub", good}).dump());
    c->send_text(R"(["EOSE","duskwell-sub"])");
  }
  ASSERT_TRUE(run.wait_messages(1));
  // Both relays' copies are in before a later, distinct event.
  auto later = peer.dm(own, "second", 1700000001);
  subs[0]->send_text(json::array({"EVENT", "duskwell-sub", later}).dump());
  ASSERT_TRUE(run.wait_messages(2));
  auto msgs = run.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<content::Command>(msgs[0].content), (content::Command{"agent", {"foo", "bar"}}));
  EXPECT_EQ(msgs[0].sender.platform_id, peer.keys.public_hex());
  EXPECT_EQ(msgs[0].sender.display_name, peer.keys.public_hex().substr(0, 8) + "...");
  EXPECT_FALSE(msgs[0].is_group);
  EXPECT_EQ(std::get<content::Text>(msgs[1].content).text, "second");

  ASSERT_TRUE(run.call(adapter.send(msgs[0].sender, content::Text{std::string(5000, 'r')})));
  // Two pieces, each published to both relays over connections of their own.
  ASSERT_TRUE(server.wait_for_websockets(6, 10s));
  std::map<std::string, std::vector<json>> published;
  for (auto& c : server.websockets()) {
    for (const auto& f : c->received()) {
      auto j = json::parse(f.data);
      if (j[0] == "EVENT") published[c->upgrade().path].push_back(j[1]);
    }
  }
  ASSERT_EQ(published["/r1"].size(), 2u);
  ASSERT_EQ(published["/r2"].size(), 2u);
  EXPECT_EQ(published["/r1"][0], published["/r2"][0]);
  const auto& first = published["/r1"][0];
  EXPECT_TRUE(nostr::verify_event(first));
  EXPECT_EQ(first["tags"], json::array({json::array({"p", peer.keys.public_hex()})}));
  auto plain = nostr::nip04_decrypt(*peer.keys.shared_secret(own), first["content"].get<std::string>());
  EXPECT_EQ(plain, std::string(4096, 'r'));

  ASSERT_TRUE(run.call(adapter.stop()));
  ASSERT_TRUE(run.wait_ended());
}

}  // namespace
}  // namespace kestovan::channels
