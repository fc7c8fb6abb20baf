// The loopback test server and fake provider that every driver test relies on.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "drivers/driver_test_util.hpp"
#include "kestovan/base/http_client.hpp"
#include "support/fake_provider.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using kestovan::test::FakeProvider;
using kestovan::test::FakeReply;
using kestovan::test::HttpTestServer;
using kestovan::test::ScriptedResponse;

struct RawResult {
  unsigned status = 0;
  std::string body;
  boost::system::error_code ec;
};

RawResult raw_request(std::uint16_t port, http::verb verb, const std::string& target, const std::string& body = {}) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("X-Test", "yes");
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u * 1024u * 1024u);
  RawResult out;
  http::read(sock, buf, parser, out.ec);
  out.status = parser.get().result_int();
  out.body = parser.get().body();
  return out;
}

TEST(HttpTestServer, ServesQueuesInOrderRepeatsTheLastAndRecordsRequests) {
  HttpTestServer server;
  server.enqueue("POST", "/a", ScriptedResponse::json(429, "{}"));
  server.enqueue("POST", "/a", ScriptedResponse::json(200, R"({"ok":true})"));
  server.enqueue("GET", "/p/*", ScriptedResponse::text(200, "prefix"));

  EXPECT_EQ(raw_request(server.port(), http::verb::post, "/a", "one").status, 429u);
  EXPECT_EQ(raw_request(server.port(), http::verb::post, "/a?x=1", "two").status, 200u);
  EXPECT_EQ(raw_request(server.port(), http::verb::post, "/a", "three").status, 200u);
  EXPECT_EQ(raw_request(server.port(), http::verb::get, "/p/q/r").body, "prefix");
  EXPECT_EQ(raw_request(server.port(), http::verb::get, "/nothing").status, 404u);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].path, "/a");
  EXPECT_EQ(reqs[1].query, "x=1");
  EXPECT_EQ(reqs[1].body, "two");
  EXPECT_EQ(reqs[1].header("x-test"), "yes");
  EXPECT_EQ(server.requests_to("/a").size(), 3u);
}

TEST(HttpTestServer, ChunkedBodiesArriveWholeAndCutOffStreamsFail) {
  HttpTestServer server;
  server.enqueue("GET", "/s", ScriptedResponse::sse(ScriptedResponse::split_bytes("data: h\xC3\xA9llo\n\n", 3)));
  auto whole = raw_request(server.port(), http::verb::get, "/s");
  EXPECT_FALSE(whole.ec);
  EXPECT_EQ(whole.body, "data: h\xC3\xA9llo\n\n");

  auto cut = ScriptedResponse::sse({"data: a\n\n", "data: b"});
  cut.cut_off = true;
  server.enqueue("GET", "/cut", cut);
  EXPECT_TRUE(raw_request(server.port(), http::verb::get, "/cut").ec);
}

TEST(FakeProvider, AnswersEachVendorFromOneScriptAndStreamsWhenAsked) {
  FakeProvider fake;
  fake.push(FakeReply::text("hi"));
  fake.push(FakeReply::text("yo"));
  fake.push(FakeReply::rate_limited(529));
  auto openai = raw_request(fake.server().port(), http::verb::post, "/v1/chat/completions", R"({"model":"m"})");
  EXPECT_NE(openai.body.find(R"("content":"hi")"), std::string::npos);
  auto anthropic =
      raw_request(fake.server().port(), http::verb::post, "/v1/messages", R"({"model":"m","stream":true})");
  EXPECT_NE(anthropic.body.find("event: message_start"), std::string::npos);
  EXPECT_NE(anthropic.body.find(R"("text":"yo")"), std::string::npos);
  auto overloaded = raw_request(fake.server().port(), http::verb::post, "/v1beta/models/g:generateContent", "{}");
  EXPECT_EQ(overloaded.status, 529u);
  EXPECT_EQ(raw_request(fake.server().port(), http::verb::post, "/v1/messages", "{}").status, 500u);  // script used up
  EXPECT_EQ(fake.model_calls().size(), 4u);
  EXPECT_EQ(fake.body(0)["model"], "m");
}

TEST(HttpTestServer, LargeBodiesFromTheRealClientArriveWhole) {
  HttpTestServer server;
  server.enqueue("POST", "/big", ScriptedResponse::json(200, "{}"));
  std::string body(3u * 1024u * 1024u, 'x');
  kestovan::base::HttpClient client;
  auto r = kestovan::runtime::drivers::testing::run(
      client.send(kestovan::base::HttpRequest::post_json(server.base_url() + "/big", body)));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(server.requests()[0].body.size(), body.size());
}

}  // namespace
