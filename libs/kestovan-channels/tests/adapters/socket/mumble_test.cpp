#include "adapters/mumble/mumble_adapter.hpp"

#include <gtest/gtest.h>

#include "adapters/adapter_io.hpp"
#include "adapters/webhook_frame/frame.hpp"
#include "support/async.hpp"
#include "support/chat_servers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::channels::adapters {
namespace {

using testing::AdapterIo;

std::string mumble_hex(std::string_view b) { return hooks::hex_encode(b, true); }

TEST(MumbleFrames, KnownBytes) {
  const auto version = mumble_packet(kMumbleVersionType, mumble_version_payload());
  EXPECT_EQ(mumble_hex(version.substr(0, 6)), "000000000015");
  EXPECT_EQ(mumble_hex(version.substr(6, 6)), "08808A041208");
  EXPECT_EQ(version.size(), 6u + 21u);
  EXPECT_EQ(mumble_hex(mumble_authenticate_payload("bot", "")), "0A03626F74");
  EXPECT_EQ(mumble_hex(mumble_authenticate_payload("bot", "pw")), "0A03626F7412027077");
  EXPECT_EQ(mumble_hex(build_ping_packet(1'700'000'000)), "000300000006" "0880E2CFAA06");
  EXPECT_EQ(mumble_hex(mumble_text_payload("hi")), "18002A026869");

  EXPECT_EQ(decode_varint(""), (std::pair<std::uint64_t, std::size_t>{0, 0}));
  EXPECT_EQ(decode_varint("\x96\x01"), (std::pair<std::uint64_t, std::size_t>{150, 2}));
  const std::string ten(9, '\xFF');
  EXPECT_EQ(decode_varint(ten + "\x01").first, ~std::uint64_t{0});
  EXPECT_EQ(decode_varint(ten + "\x81" + "xyz").second, 13u);  // runs on: the whole input

  struct Case {
    std::string payload;
    std::uint32_t actor;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::string("\x08\x07\x10\x01\x10\x02\x18\x00\x2A\x02hi", 12), 7, "hi"},
      {std::string("\x08\x07\x3D" "abcd" "\x2A\x02hi", 11), 7, "hi"},        // field 7, fixed32, skipped
      {std::string("\x08\x07\x3B\x2A\x02hi", 6), 7, ""},                       // a group ends the parse
      {std::string("\x2A\x05hi", 4), 0, ""},                                   // a length past the end
      {std::string("\x2A\x01\xFF\x2A\x01z", 6), 0, "z"},                       // the last one wins
      {std::string("\x08") + ten + "\x81" + std::string("\x2A\x02hi", 4), 0xFFFFFFFF, ""},
  };
  for (const auto& c : cases) {
    auto m = parse_text_message(c.payload);
    EXPECT_EQ(m.actor, c.actor) << mumble_hex(c.payload);
    EXPECT_EQ(m.message, c.message) << mumble_hex(c.payload);
  }
  EXPECT_EQ(parse_text_message(cases[0].payload).session, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(parse_text_message(std::string("\x2A\x01\xFF", 3)).message, "\xEF\xBF\xBD");
}

TEST(MumbleFrames, TextMessagesBecomeMessages) {
  EXPECT_EQ(mumble_plain_text("<b>hi</b><br>there"), "hi\nthere");
  EXPECT_EQ(mumble_plain_text("a < b"), "a ");
  EXPECT_EQ(mumble_plain_text("&lt;b&gt;"), "&lt;b&gt;");
  EXPECT_FALSE(mumble_message(MumbleTextMessage{.actor = 3, .message = "<img src=x>"}, "Root"));
  auto cmd = mumble_message(MumbleTextMessage{.actor = 3, .message = "//status now"}, "Root");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->content, (ChannelContent{content::Command{"status", {"now"}}}));
  EXPECT_EQ(cmd->sender.platform_id, "session-3");
  EXPECT_EQ(cmd->sender.display_name, "user-3");
  EXPECT_TRUE(cmd->is_group);
  EXPECT_EQ(cmd->metadata.at("channel"), "Root");
  EXPECT_EQ(cmd->metadata.at("actor"), 3);
  EXPECT_TRUE(cmd->platform_message_id.starts_with("mumble-3-"));
  EXPECT_EQ(MumbleAdapter("h", 0, "", "bot", "").port(), 64738);
}

// Real murmurd over TLS: a second adapter plays the person in the root channel.
TEST(MumbleServers, TextChatRoundTripAndSendAfterStop) {
  kestovan::test::TempDir dir;
  auto cert = kestovan::test::make_test_certificate(dir.path());
  kestovan::test::EnvGuard trust{"SSL_CERT_FILE", cert.cert.string()};
  kestovan::test::MumbleServer server{dir.path(), cert};
  ASSERT_TRUE(server.ready());
  kestovan::test::LogCapture logs("channels");
  AdapterIo io;
  MumbleAdapter bot("localhost", server.port(), "", "kbot", "Root");
  MumbleAdapter alice("localhost", server.port(), "", "alice", "Root");
  auto bot_stream = io.run(bot.start());
  ASSERT_TRUE(bot_stream) << bot_stream.error();
  auto alice_stream = io.run(alice.start());
  ASSERT_TRUE(alice_stream) << alice_stream.error();

  // Alice speaks until the bot, which the server may not have seated yet, hears her.
  auto heard = kestovan::test::spawn_future(io.io(), bot_stream->receive());
  for (int i = 0; i < 100 && heard.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready; ++i)
    ASSERT_TRUE(io.run(alice.send(ChannelUser{}, content::Text{"hello <b>bot</b>"})));
  ASSERT_EQ(heard.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto m = heard.get();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<content::Text>(m->content).text, "hello bot");
  ASSERT_TRUE(io.run(bot.send(m->sender, content::Text{"hi alice"})));
  auto answer = io.next(*alice_stream);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<content::Text>(answer->content).text, "hi alice");

  io.run(bot.stop());
  io.drain(*bot_stream);
  auto refused = io.run(bot.send(m->sender, content::Text{"late"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Mumble: not connected — call start() first");
  io.run(alice.stop());
  io.drain(*alice_stream);
  EXPECT_TRUE(logs.has("info Mumble adapter authenticated as kbot"));

  // A certificate the client does not trust fails the start.
  kestovan::test::EnvGuard distrust{"SSL_CERT_FILE", (dir.path() / "none.pem").string()};
  MumbleAdapter eve("localhost", server.port(), "", "eve", "Root");
  auto no = io.run(eve.start());
  ASSERT_FALSE(no);
  EXPECT_TRUE(no.error().starts_with("TLS handshake failed")) << no.error();
}

}  // namespace
}  // namespace kestovan::channels::adapters
