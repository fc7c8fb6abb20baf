#include <gtest/gtest.h>

#include "adapters/adapter_io.hpp"
#include "adapters/ntfy/ntfy_adapter.hpp"
#include "adapters/polling_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels::adapters {
namespace {

using kestovan::test::HttpTestServer;
using kestovan::test::ScriptedResponse;
using testing::AdapterIo;
using testing::text_of;

std::string sse_event(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

TEST(NtfyAdapter, ReadsEventDataAsTheServerSendsIt) {
  struct Case {
    std::string data;
    std::optional<std::string> id;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {R"({"event":"message","id":"a1","message":"hi","title":"Ann"})", "a1", "Ann"},
      {R"({"event":"message","id":"a2","message":"hi","title":7})", "a2", std::nullopt},
      {R"({"event":"keepalive","id":"a3","message":"hi"})", std::nullopt, std::nullopt},
      {R"({"event":"message","id":4,"message":"hi"})", std::nullopt, std::nullopt},
      {R"({"event":"message","message":"hi"})", std::nullopt, std::nullopt},
      {R"({"event":"message","id":"a5","message":""})", std::nullopt, std::nullopt},
      {R"({"event":"message","id":"a6"})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {"[1,2]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ev = NtfyAdapter::parse_sse_data(c.data);
    ASSERT_EQ(ev.has_value(), c.id.has_value()) << c.data;
    if (!ev) continue;
    EXPECT_EQ(ev->id, *c.id);
    EXPECT_EQ(ev->title, c.title);
  }
}

TEST(NtfyAdapter, NormalisesTheServerUrl) {
  EXPECT_EQ(NtfyAdapter("", "t", "").server_url(), kNtfyPublicServer);
  EXPECT_EQ(NtfyAdapter("http://h:1///", "t", "").server_url(), "http://h:1");
  EXPECT_EQ(NtfyAdapter("///", "t", "").server_url(), "");
  EXPECT_EQ(NtfyAdapter("http://h/base", "t", "").server_url(), "http://h/base");
}

struct NtfyFixture : ::testing::Test {
  HttpTestServer server;
  AdapterIo io;
};

TEST_F(NtfyFixture, SubscriptionTurnsEventsIntoMessages) {
  // Line endings of both kinds, a field line, a data line without its space, two data lines
  // of which only the last counts, an event that is not a message, and a character cut
  // between two chunks.
  std::string body = ": comment\n";
  body += "event: message\r\n" + std::string("data: ") + R"({"event":"open","id":"o"})" + "\r\n\r\n";
  body += "data:" + std::string(R"({"event":"message","id":"x","message":"skipped"})") + "\n\n";
  body += "data: {\"event\":\"message\",\"id\":\"old\",\"message\":\"first\"}\n";
  body += sse_event(R"({"event":"message","id":"m1","message":"grüße 🌍","title":"Ann"})");
  body += sse_event(R"({"event":"message","id":"m2","message":"/agent coder  please help"})");
  body += sse_event(R"({"event":"message","id":"m3","message":"//reset"})");
  server.enqueue("GET", "/alerts/sse", ScriptedResponse::sse(ScriptedResponse::split_bytes(body, 7)));

  NtfyAdapter adapter(server.base_url() + "/", "alerts", "tok-1");
  auto stream = io.run(adapter.start());
  ASSERT_TRUE(stream);

  auto m1 = io.next(*stream);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->platform_message_id, "m1");
  EXPECT_EQ(text_of(*m1), "grüße 🌍");
  EXPECT_EQ(m1->sender.platform_id, "Ann");
  EXPECT_EQ(m1->sender.display_name, "Ann");
  EXPECT_TRUE(m1->is_group);
  EXPECT_FALSE(m1->thread_id);
  EXPECT_EQ(m1->channel, ChannelType::custom("ntfy"));
  EXPECT_EQ(m1->metadata.at("topic"), "alerts");
  EXPECT_EQ(m1->metadata.at("was_mentioned"), true);

  auto m2 = io.next(*stream);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->sender.platform_id, "ntfy-user");
  EXPECT_EQ(m2->content, ChannelContent(content::Command{"agent", {"coder", "please", "help"}}));
  auto m3 = io.next(*stream);
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->content, ChannelContent(content::Command{"reset", {}}));

  auto req = server.requests_to("/alerts/sse").at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.query, "");

  io.run(adapter.stop());
  io.drain(*stream);
}

TEST_F(NtfyFixture, RefusedSubscriptionIsRetriedAndStopEndsTheStream) {
  kestovan::test::LogCapture logs("channels");
  server.enqueue("GET", "/t/sse", ScriptedResponse::text(401, "no"));
  server.enqueue("GET", "/t/sse", ScriptedResponse::sse({sse_event(R"({"event":"message","id":"1","message":"hi"})")}));
  NtfyAdapter adapter(server.base_url(), "t", "");
  auto stream = io.run(adapter.start());
  ASSERT_TRUE(stream);
  auto m = io.next(*stream);
  ASSERT_TRUE(m);
  EXPECT_EQ(text_of(*m), "hi");
  EXPECT_TRUE(logs.has("warning ntfy: SSE returned HTTP 401 Unauthorized"));
  EXPECT_FALSE(server.requests_to("/t/sse").at(0).has_header("Authorization"));
  io.run(adapter.stop());
  io.drain(*stream);
}

TEST_F(NtfyFixture, StopWhileReadingEndsAtOnce) {
  kestovan::test::LogCapture logs("channels");
  ScriptedResponse open =
      ScriptedResponse::sse({sse_event(R"({"event":"message","id":"1","message":"hi"})"), ": ka\n"});
  open.delay_between_chunks = std::chrono::seconds(30);
  server.enqueue("GET", "/t/sse", open);
  NtfyAdapter adapter(server.base_url(), "t", "");
  auto stream = io.run(adapter.start());
  ASSERT_TRUE(io.next(*stream));
  io.run(adapter.stop());
  EXPECT_EQ(io.drain(*stream), 0u);
  EXPECT_TRUE(logs.has("info ntfy adapter shutting down"));
}

TEST_F(NtfyFixture, StopDuringTheReconnectBackOffEndsTheStream) {
  kestovan::test::LogCapture logs("channels");
  server.enqueue("GET", "/t/sse", ScriptedResponse::text(502, "down"));
  NtfyAdapter adapter(server.base_url(), "t", "");
  testing::IoThread loop;
  auto stream = loop.on_io(adapter.start());
  ASSERT_TRUE(stream);
  // The second refusal starts a back-off of two seconds, twice the time the stream has to end.
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(10)));
  loop.on_io(adapter.stop());
  EXPECT_TRUE(loop.ends(*stream, std::chrono::seconds(1))) << "the stream stayed open during the back-off";
  EXPECT_TRUE(logs.has("info ntfy adapter shutting down"));
}

TEST_F(NtfyFixture, PublishesPiecesAndStopsAtTheFirstRefusal) {
  server.enqueue("POST", "/t", ScriptedResponse::json(200, R"({"id":"p1"})"));
  server.enqueue("POST", "/t", ScriptedResponse::text(429, "slow down"));
  NtfyAdapter adapter(server.base_url(), "t", "tok");
  auto sent = io.run(adapter.send(ChannelUser{}, content::Text{std::string(9000, 'a')}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "ntfy publish error 429 Too Many Requests: slow down");
  auto reqs = server.requests_to("/t");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body.size(), 4096u);
  EXPECT_EQ(reqs[0].header("Title"), "Kestovan");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");

  server.replace("POST", "/t", ScriptedResponse::json(200, R"({"id":"p2"})"));
  ASSERT_TRUE(io.run(adapter.send(ChannelUser{}, content::Image{"http://x/y.png", std::nullopt})));
  EXPECT_EQ(server.requests_to("/t").back().body, "(Unsupported content type)");
}

TEST_F(NtfyFixture, OwnRepliesDoNotComeBack) {
  server.enqueue("POST", "/t", ScriptedResponse::json(200, R"({"id":"mine","event":"message"})"));
  NtfyAdapter adapter(server.base_url(), "t", "");
  ASSERT_TRUE(io.run(adapter.send(ChannelUser{}, content::Text{"answer"})));
  server.enqueue(
      "GET", "/t/sse",
      ScriptedResponse::sse({sse_event(R"({"event":"message","id":"mine","message":"answer","title":"Kestovan"})"),
                             sse_event(R"({"event":"message","id":"theirs","message":"question"})")}));
  auto stream = io.run(adapter.start());
  auto m = io.next(*stream);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->platform_message_id, "theirs");
  io.run(adapter.stop());
  io.drain(*stream);
}

}  // namespace
}  // namespace kestovan::channels::adapters
