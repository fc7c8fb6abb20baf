// The outer layers through the whole router: request ids and the request log, security
// headers, CORS, compression and the request body limit.

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "api_fixture.hpp"
#include "middleware/security_headers.hpp"
#include "server/compression.hpp"
#include "server/cors.hpp"
#include "support/log_capture.hpp"

namespace kestovan::api {
namespace {

using test::HttpClient;
namespace ip = boost::asio::ip;

class Layers : public test::ApiTest {};

TEST_F(Layers, EveryResponseHasAFreshRequestIdThatTheLogLineAndErrorBodyShare) {
  set_api_key("k");
  start();
  kestovan::test::LogCapture log("api");
  HttpClient c("127.0.0.1", port());
  auto a = c.get("/api/commands", {{"x-request-id", "client-chosen"}});
  auto b = c.get("/api/commands");
  auto id = a.header("x-request-id").value_or("");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, "client-chosen");
  EXPECT_NE(id, b.header("x-request-id").value_or(""));
  EXPECT_EQ(a.json()["request_id"], id);
  EXPECT_TRUE(log.has("info API request request_id=" + id + " method=GET path=/api/commands status=401 latency_ms="));
  auto missing = c.get("/api/none?token=k");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(log.has("info API request request_id=" + missing.header("x-request-id").value_or("") +
                      " method=GET path=/api/none status=404"));
  EXPECT_EQ(log.text().find("token=k"), std::string::npos);  // no query string in any line
}

TEST_F(Layers, SecurityHeadersOnEveryReplyKeepingAHandlersOwnPolicyAndCaching) {
  set_api_key("k");
  start();
  HttpClient c("127.0.0.1", port());
  for (auto target : {"/api/health", "/api/commands", "/nothing"}) {
    SCOPED_TRACE(target);
    auto r = c.get(target);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("x-xss-protection"), "1; mode=block");
    EXPECT_EQ(r.header("content-security-policy"), "default-src 'none'; frame-ancestors 'none'");
    EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(r.header("strict-transport-security"), "max-age=63072000; includeSubDomains");
  }
  auto page = c.get("/");
  EXPECT_EQ(page.header("content-security-policy").value_or("").substr(0, 18), "default-src 'self'");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(c.get("/logo.png").header("cache-control"), "public, max-age=86400, immutable");
  EXPECT_EQ(c.get("/sw.js", {{"x-api-key", "k"}}).header("cache-control"), "no-cache");

  Response own = Response::text(200, "x");
  own.headers.add("x-frame-options", "SAMEORIGIN");
  apply_security_headers(own);
  EXPECT_EQ(own.headers.all("x-frame-options"), std::vector<std::string_view>{"DENY"});
  EXPECT_EQ(latency_ms(1'999'900), 1u);
}

TEST(CorsOrigins, TheListDependsOnTheKeyAndTheListenerPort) {
  auto at = [](const char* ip, std::uint16_t port) { return SocketAddress{ip::make_address(ip), port}; };
  using V = std::vector<std::string>;
  EXPECT_EQ(cors_allowed_origins("k", at("127.0.0.1", 8080)),
            (V{"http://127.0.0.1:8080", "http://localhost:4200", "http://127.0.0.1:4200", "http://localhost:8080",
               "http://127.0.0.1:8080"}));
  EXPECT_EQ(cors_allowed_origins("k", at("127.0.0.1", 4200)).size(), 5u);
  EXPECT_EQ(cors_allowed_origins("k", at("127.0.0.1", 50051)),
            (V{"http://127.0.0.1:50051", "http://localhost:4200", "http://127.0.0.1:4200", "http://localhost:8080",
               "http://127.0.0.1:8080", "http://localhost:50051", "http://127.0.0.1:50051"}));
  EXPECT_EQ(cors_allowed_origins("", at("127.0.0.1", 3000)),
            (V{"http://127.0.0.1:3000", "http://localhost:3000", "http://127.0.0.1:8080", "http://localhost:8080"}));
  EXPECT_EQ(cors_allowed_origins("", at("::1", 50051)),
            (V{"http://[::1]:50051", "http://localhost:50051", "http://127.0.0.1:3000", "http://localhost:3000",
               "http://127.0.0.1:8080", "http://localhost:8080"}));
}

TEST_F(Layers, PreflightsAreAnsweredByCorsAloneAndNoOriginIsAWildcard) {
  set_api_key("   ");      // white space only: no key
  start(RouterOptions{});  // the real budget: preflights must not be charged against it
  kestovan::test::LogCapture log("api");
  HttpClient c("127.0.0.1", port());
  auto own_origin = "http://localhost:" + std::to_string(port());
  for (int i = 0; i < 600; ++i) {
    auto r = c.send({"OPTIONS", "/no/such/path", {{"Origin", own_origin}}, {}});
    ASSERT_EQ(r.status, 200u);
    if (i == 0) {
      EXPECT_EQ(r.header("access-control-allow-origin"), own_origin);
      EXPECT_EQ(r.header("access-control-allow-methods"), "*");
      EXPECT_EQ(r.header("access-control-allow-headers"), "*");
      EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
      EXPECT_FALSE(r.header("access-control-allow-credentials"));
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_FALSE(log.has("info API request"));
  auto foreign = c.send({"OPTIONS", "/api/shutdown", {{"Origin", "http://evil.example"}}, {}});
  EXPECT_EQ(foreign.status, 200u);
  EXPECT_FALSE(foreign.header("access-control-allow-origin"));
  auto get = c.get("/api/health", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(get.status, 200u);
  EXPECT_FALSE(get.header("access-control-allow-origin"));
  EXPECT_EQ(c.get("/api/health", {{"Origin", own_origin}}).header("access-control-allow-origin"), own_origin);
}

std::string inflate(const std::string& in, int window_bits) {
  z_stream zs{};
  inflateInit2(&zs, window_bits);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

std::string unbrotli(const std::string& in) {
  std::string out(1 << 20, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "<brotli failed>";
  out.resize(size);
  return out;
}

TEST_F(Layers, RepliesAreCompressedAsTheClientAllowsExceptSmallBodiesAndImages) {
  start();
  HttpClient c("127.0.0.1", port());
  auto plain = c.get("/api/commands").body;
  auto gz = c.get("/api/commands", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(inflate(gz.body, 15 + 16), plain);
  auto br = c.get("/api/commands", {{"Accept-Encoding", "gzip;q=0.5, br"}});
  EXPECT_EQ(br.header("content-encoding"), "br");
  EXPECT_EQ(unbrotli(br.body), plain);
  auto df = c.get("/api/commands", {{"Accept-Encoding", "deflate, gzip;q=0"}});
  EXPECT_EQ(df.header("content-encoding"), "deflate");
  EXPECT_EQ(inflate(df.body, 15), plain);
  EXPECT_FALSE(c.get("/api/commands", {{"Accept-Encoding", "identity"}}).header("content-encoding"));
  EXPECT_FALSE(c.get("/logo.png", {{"Accept-Encoding", "gzip"}}).header("content-encoding"));
  auto small = c.send({"POST", "/api/auth/logout", {{"Accept-Encoding", "gzip"}}, {}});
  EXPECT_EQ(small.body, R"({"status":"ok"})");
  EXPECT_FALSE(small.header("content-encoding"));
  EXPECT_EQ(choose_coding("br;q=0, gzip;q=0, *;q=0.1"), ContentCoding::Deflate);
  EXPECT_EQ(choose_coding("*"), ContentCoding::Brotli);
  EXPECT_FALSE(choose_coding("gzip;q=0"));
}

TEST_F(Layers, BodiesOfTwoMebibytesReachTheHandlerAndOneByteMoreIs413) {
  kernel->edit_config([](types::KernelConfig& c) {
    c.auth.enabled = true;
    c.auth.password_hash = "$argon2id$v=19$m=1024,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo";
  });
  start();
  auto body_of = [](std::size_t total) {
    std::string head = R"({"username":"nobody","password":")";
    std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  HttpClient c("127.0.0.1", port());
  auto fits = c.post_json("/api/auth/login", body_of(kDefaultBodyLimit));
  EXPECT_EQ(fits.status, 401u);  // the handler ran: wrong credentials
  EXPECT_EQ(fits.json()["error"], "Invalid credentials");
  HttpClient d("127.0.0.1", port());
  auto over = d.post_json("/api/auth/login", body_of(kDefaultBodyLimit + 1));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over.header("x-frame-options"), "DENY");
}

TEST_F(Layers, ServerErrorsAreReportedByTheTracingLayer) {
  start();
  kestovan::test::LogCapture log("api");
  EXPECT_EQ(test::get(port(), "/api/skeinry/browse").status, 501u);
  EXPECT_TRUE(log.has("error response failed classification=\"Status code: 501\""));
}

}  // namespace
}  // namespace kestovan::api
