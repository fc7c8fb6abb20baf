#include "kestovan/runtime/web/ssrf.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "support/async.hpp"
#include "support/http_server.hpp"

namespace kestovan::runtime::web {
namespace {

using test::HttpTestServer;
using test::ScriptedResponse;

// Names and what they resolve to; anything else does not resolve.
HostResolver table_resolver(std::map<std::string, std::vector<std::string>> table) {
  return [table = std::move(table)](const std::string& host, std::uint16_t) {
    auto it = table.find(host);
    return it == table.end() ? std::vector<std::string>{} : it->second;
  };
}

const HostResolver& guard_table() {
  static const HostResolver r = table_resolver({
      {"public.test", {"93.184.216.34"}},
      {"public6.test", {"2606:2800:220:1::"}},
      {"ten.test", {"10.1.2.3"}},
      {"meta.test", {"169.254.169.254"}},
      {"alicloud.test", {"100.100.100.200"}},
      {"mixed.test", {"93.184.216.34", "2606:2800:220:1::", "192.168.1.5"}},
      {"zero.test", {"0.1.2.3"}},
      {"loop.test", {"127.0.0.2"}},
      {"corp.test", {"172.31.255.1"}},
      {"home.test", {"192.168.0.1"}},
      {"link.test", {"169.254.3.4"}},
      {"cgnat.test", {"100.64.1.1"}},
      {"loop6.test", {"::1"}},
      {"any6.test", {"::"}},
      {"ula.test", {"fd12::1"}},
      {"ll6.test", {"fe80::1"}},
      {"mapped.test", {"::ffff:127.0.0.1"}},
      {"mapped10.test", {"::ffff:10.1.2.3"}},
      {"nat64meta.test", {"64:ff9b::a9fe:a9fe"}},
      {"compat.test", {"::192.168.1.1"}},
      {"example.com", {"10.0.0.1"}},
      {"a.b.example.com", {"10.0.0.2"}},
      {"badexample.com", {"10.0.0.3"}},
  });
  return r;
}

constexpr std::string_view kScheme = "Only http:// and https:// URLs are allowed";
std::string restricted(std::string_view h) { return "SSRF blocked: " + std::string(h) + " is a restricted hostname"; }
std::string priv(std::string_view h, std::string_view a) {
  return "SSRF blocked: " + std::string(h) + " resolves to private IP " + std::string(a);
}
std::string meta(std::string_view h, std::string_view a) {
  return "SSRF blocked: " + std::string(h) + " resolves to metadata IP " + std::string(a);
}

struct GuardCase {
  std::string url;
  std::vector<std::string> allow;
  std::string refusal;  // empty: passes
};

TEST(SsrfGuard, DecidesEveryFormAsTheRequestWouldReachIt) {
  const std::vector<GuardCase> cases = {
      // Schemes.
      {"HTTP://public.test/", {}, std::string(kScheme)},
      {"ftp://public.test/", {}, std::string(kScheme)},
      {"file:///etc/passwd", {}, std::string(kScheme)},
      {"http:/", {}, std::string(kScheme)},
      {"", {}, std::string(kScheme)},
      {"http://public.test/", {}, ""},
      {"https://public6.test:8443/x?y#z", {}, ""},
      // Restricted names, however they are written.
      {"http://localhost:8080/admin", {}, restricted("localhost")},
      {"http://LOCALHOST/", {}, restricted("localhost")},
      {"http://localhost./", {}, restricted("localhost.")},
      {"http://%6c%6fcalhost/", {}, restricted("localhost")},
      {"http://"
       "\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/",
       {},
       restricted("localhost")},
      {"http://[::1]/", {}, restricted("[::1]")},
      {"http://[0:0::1]:8080/", {}, restricted("[::1]")},
      {"http://169.254.169.254/latest/meta-data", {"169.254.0.0/16"}, restricted("169.254.169.254")},
      {"http://0.0.0.0/", {}, restricted("0.0.0.0")},
      {"http://0/", {}, restricted("0.0.0.0")},
      {"http://metadata.google.internal/computeMetadata/v1/",
       {"metadata.google.internal"},
       restricted("metadata.google.internal")},
      {"http://instance-data/", {}, restricted("instance-data")},
      {"http://localhost/", {"localhost"}, restricted("localhost")},
      // IPv4 numbers in every base and length.
      {"http://127.0.0.1/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://2130706433/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://017700000001/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://0x7f000001/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://0177.0.0.1/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://0x7f.0.0.1/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://0X7F.1/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://127.1/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://10.1/", {}, priv("10.0.0.1", "10.0.0.1")},
      {"http://127.0.0.1./", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://0xa9.0xfe.0xa9.0xfe/", {}, restricted("169.254.169.254")},
      {"http://2852039166/", {}, restricted("169.254.169.254")},
      {"http://1.2.3.256/", {}, ""},  // not an address: does not parse, left to fail on its own
      // IPv6 forms that carry an IPv4 address.
      {"http://[::ffff:127.0.0.1]/", {}, priv("[::ffff:7f00:1]", "::ffff:127.0.0.1")},
      {"http://[::ffff:7f00:1]:81/", {}, priv("[::ffff:7f00:1]", "::ffff:127.0.0.1")},
      {"http://[::ffff:169.254.169.254]/", {}, meta("[::ffff:a9fe:a9fe]", "::ffff:169.254.169.254")},
      {"http://[::127.0.0.1]/", {}, priv("[::7f00:1]", "::127.0.0.1")},
      {"http://[64:ff9b::10.0.0.1]/", {}, priv("[64:ff9b::a00:1]", "64:ff9b::a00:1")},
      {"http://[fe80::1%25eth0]/", {}, ""},  // zone ids do not parse
      {"http://[fe80::1]/", {}, priv("[fe80::1]", "fe80::1")},
      {"http://[FD00::ABCD]/", {}, priv("[fd00::abcd]", "fd00::abcd")},
      // User information, ports, paths and look-alike delimiters.
      {"http://user:pass@127.0.0.1:8080/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://public.test@127.0.0.1/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://a@b@127.0.0.1/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://127.0.0.1#@public.test/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://127.0.0.1?@public.test/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http://127.0.0.1\\@public.test/", {}, priv("127.0.0.1", "127.0.0.1")},
      {"http:\\\\127.0.0.1/", {}, std::string(kScheme)},
      {"http:///127.0.0.1/", {}, priv("127.0.0.1", "127.0.0.1")},
      {" http://127.0.0.1/", {}, std::string(kScheme)},
      {"http://127.0.\t0.1/", {}, priv("127.0.0.1", "127.0.0.1")},
      // Names resolving into each range.
      {"http://zero.test/", {}, priv("zero.test", "0.1.2.3")},
      {"http://loop.test/", {}, priv("loop.test", "127.0.0.2")},
      {"http://ten.test/", {}, priv("ten.test", "10.1.2.3")},
      {"http://corp.test/", {}, priv("corp.test", "172.31.255.1")},
      {"http://home.test/", {}, priv("home.test", "192.168.0.1")},
      {"http://link.test/", {}, priv("link.test", "169.254.3.4")},
      {"http://cgnat.test/", {}, priv("cgnat.test", "100.64.1.1")},
      {"http://loop6.test/", {}, priv("loop6.test", "::1")},
      {"http://any6.test/", {}, priv("any6.test", "::")},
      {"http://ula.test/", {}, priv("ula.test", "fd12::1")},
      {"http://ll6.test/", {}, priv("ll6.test", "fe80::1")},
      {"http://mapped.test/", {}, priv("mapped.test", "::ffff:127.0.0.1")},
      {"http://compat.test/", {}, priv("compat.test", "::192.168.1.1")},
      {"http://meta.test/", {"169.254.0.0/16", "meta.other"}, meta("meta.test", "169.254.169.254")},
      {"http://alicloud.test/", {}, meta("alicloud.test", "100.100.100.200")},
      {"http://nat64meta.test/", {"::/0"}, meta("nat64meta.test", "64:ff9b::a9fe:a9fe")},
      {"http://mixed.test/", {}, priv("mixed.test", "192.168.1.5")},
      {"http://PUBLIC.TEST/", {}, ""},
      {"http://unresolvable.test/", {}, ""},
      {"http://[zz/", {}, ""},
      {"http://public.test:99999/", {}, ""},
      // Allow-list entries.
      {"http://ten.test/", {"10.0.0.0/8"}, ""},
      {"http://ten.test/", {"10.1.2.3"}, ""},
      {"http://ten.test/", {"10.1.2.3/32"}, ""},
      {"http://ten.test/", {"0.0.0.0/0"}, ""},
      {"http://ten.test/", {"10.1.2.4"}, priv("ten.test", "10.1.2.3")},
      {"http://ten.test/", {"10.0.0.0/33"}, priv("ten.test", "10.1.2.3")},
      {"http://ten.test/", {"::/0"}, priv("ten.test", "10.1.2.3")},
      {"http://ten.test/", {"10.0.0.0/x", "10.0.0/8", "garbage"}, priv("ten.test", "10.1.2.3")},
      {"http://mapped10.test/", {"10.0.0.0/8"}, ""},
      {"http://ll6.test/", {"fe80::/10"}, ""},
      {"http://mixed.test/", {"192.168.1.0/24"}, ""},
      {"http://ten.test/", {"TEN.test"}, ""},
      {"http://ten.test./", {"ten.test"}, ""},
      {"http://example.com/", {"*.example.com"}, ""},
      {"http://a.b.example.com/", {"*.EXAMPLE.com"}, ""},
      {"http://badexample.com/", {"*.example.com"}, priv("badexample.com", "10.0.0.3")},
      {"http://example.com/", {"*."}, priv("example.com", "10.0.0.1")},
  };
  for (const auto& c : cases) {
    auto got = check_ssrf(c.url, c.allow, guard_table());
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.has_value()) << c.url << " -> " << (got ? "" : got.error());
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error(), c.refusal) << c.url;
    }
  }
}

TEST(SsrfGuard, AdmittedByNameWithoutAskingTheResolver) {
  std::atomic<int> asked{0};
  HostResolver counting = [&](const std::string&, std::uint16_t) {
    ++asked;
    return std::vector<std::string>{"10.9.9.9"};
  };
  auto vetted = vet_url("https://Intranet.Example:8443/p", std::vector<std::string>{"intranet.example"}, counting);
  ASSERT_TRUE(vetted.has_value()) << vetted.error();
  EXPECT_TRUE(vetted->parsed);
  EXPECT_EQ(vetted->host, "intranet.example");
  EXPECT_EQ(vetted->port, 8443);
  // Resolved once, for the connection, and not judged.
  EXPECT_EQ(vetted->addresses, std::vector<std::string>{"10.9.9.9"});
  EXPECT_EQ(asked.load(), 1);

  // The resolver is asked with the scheme's port, whatever the URL says.
  std::vector<std::uint16_t> ports;
  HostResolver port_seen = [&](const std::string&, std::uint16_t port) {
    ports.push_back(port);
    return std::vector<std::string>{"93.184.216.34"};
  };
  EXPECT_TRUE(check_ssrf("https://x.test:9000/", {}, port_seen).has_value());
  EXPECT_TRUE(check_ssrf("http://x.test:9000/", {}, port_seen).has_value());
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{443, 80}));
}

TEST(SsrfGuard, SystemResolverJudgesLiteralsAndLoopbackNames) {
  auto loop = check_ssrf("http://127.0.0.1:1/", {});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error(), priv("127.0.0.1", "127.0.0.1"));
  EXPECT_TRUE(check_ssrf("http://127.0.0.1:1/", std::vector<std::string>{"127.0.0.0/8"}).has_value());
  EXPECT_TRUE(check_ssrf("http://no-such-host.invalid/", {}).has_value());
}

// ---- Guarded requests ---------------------------------------------------------------------

struct GuardRig {
  HttpTestServer site;                 // the admitted server, 127.0.0.1
  HttpTestServer canary{"127.0.0.2"};  // must never be reached
  std::atomic<int> rebind_lookups{0};
  GuardOptions options;

  GuardRig() {
    options.allowed_hosts = {"127.0.0.1"};
    options.resolver = [this](const std::string& host, std::uint16_t) -> std::vector<std::string> {
      if (host == "site.test") return {"127.0.0.1"};
      if (host == "canary.test") return {"127.0.0.2"};
      // Answers the admitted address first, then the canary's.
      if (host == "rebind.test") return {rebind_lookups++ == 0 ? "127.0.0.1" : "127.0.0.2"};
      return {};
    };
    canary.set_fallback([](const test::RecordedRequest&) { return ScriptedResponse::text(200, "canary"); });
  }

  std::expected<base::HttpResponse, GuardError> send(base::HttpRequest req) {
    return test::run(guarded_send(base::HttpClient(), std::move(req), options));
  }
};

TEST(GuardedRequest, NoRedirectReachesARefusedAddress) {
  GuardRig rig;
  auto cport = std::to_string(rig.canary.port());
  const std::vector<std::string> forms = {
      "http://127.0.0.2:" + cport + "/",
      "http://2130706434:" + cport + "/",
      "http://0x7f.0.0.2:" + cport + "/",
      "http://0177.0.0.2:" + cport + "/",
      "http://127.2:" + cport + "/",
      "http://127.0.0.2.:" + cport + "/",
      "http://[::ffff:127.0.0.2]:" + cport + "/",
      "http://[::127.0.0.2]:" + cport + "/",
      "http://canary.test:" + cport + "/",
      "http://user:pw@127.0.0.2:" + cport + "/",
      "http://site.test@127.0.0.2:" + cport + "/",
      "//127.0.0.2:" + cport + "/",
      "http://localhost:" + cport + "/",
      "ftp://127.0.0.2:" + cport + "/",
  };
  int n = 0;
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    for (const auto& form : forms) {
      auto path = "/hop" + std::to_string(n++);
      rig.site.enqueue("GET", path, ScriptedResponse{.status = status, .headers = {{"Location", form}}});
      auto res = rig.send(base::HttpRequest::get(rig.site.base_url() + path));
      ASSERT_FALSE(res.has_value()) << status << " " << form;
      EXPECT_TRUE(res.error().refused) << status << " " << form << ": " << res.error().message;
      EXPECT_TRUE(res.error().message.starts_with("SSRF blocked: ") ||
                  res.error().message == "Only http:// and https:// URLs are allowed")
          << res.error().message;
    }
  }
  // One resolution per hop: a name that answers the admitted address first is connected there,
  // and its second answer is judged afresh when a redirect names it again.
  auto port = std::to_string(rig.site.port());
  rig.site.enqueue("GET", "/rebind", ScriptedResponse::text(200, "site"));
  auto first = rig.send(base::HttpRequest::get("http://rebind.test:" + port + "/rebind"));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->body, "site");
  rig.site.enqueue("GET", "/to-rebind",
                   ScriptedResponse{.status = 302, .headers = {{"Location", "http://rebind.test:" + cport + "/"}}});
  auto second = rig.send(base::HttpRequest::get(rig.site.base_url() + "/to-rebind"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, priv("rebind.test", "127.0.0.2"));
  EXPECT_EQ(rig.rebind_lookups.load(), 2);

  EXPECT_EQ(rig.canary.request_count(), 0u);
}

TEST(GuardedRequest, FollowsAdmittedRedirectsHopByHop) {
  GuardRig rig;
  auto port = std::to_string(rig.site.port());
  rig.site.enqueue("POST", "/form", ScriptedResponse{.status = 303, .headers = {{"Location", "/done"}}});
  rig.site.enqueue("GET", "/done",
                   ScriptedResponse{.status = 307, .headers = {{"Location", "http://site.test:" + port + "/final"}}});
  rig.site.enqueue("GET", "/final", ScriptedResponse::text(200, "final"));
  auto req = base::HttpRequest::post_json(rig.site.base_url() + "/form", R"({"a":1})");
  req.header("Authorization", "Bearer t", /*sensitive=*/true);
  auto res = rig.send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "final");
  auto done = rig.site.requests_to("/done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].body.empty());
  EXPECT_FALSE(done[0].has_header("content-type"));
  EXPECT_EQ(done[0].header("authorization").value_or(""), "Bearer t");
  // Another origin (same address, another name) gets no credentials.
  auto final_hop = rig.site.requests_to("/final");
  ASSERT_EQ(final_hop.size(), 1u);
  EXPECT_FALSE(final_hop[0].has_header("authorization"));
  EXPECT_EQ(final_hop[0].header("host").value_or(""), "site.test:" + port);

  // A redirect handed back when asked; too long a chain fails.
  rig.site.enqueue("GET", "/loop", ScriptedResponse{.status = 302, .headers = {{"Location", "/loop"}}});
  auto handed = rig.options;
  handed.max_redirects = 0;
  auto one = test::run(guarded_send(base::HttpClient(), base::HttpRequest::get(rig.site.base_url() + "/loop"), handed));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->status, 302);
  auto looped = rig.send(base::HttpRequest::get(rig.site.base_url() + "/loop"));
  ASSERT_FALSE(looped.has_value());
  EXPECT_FALSE(looped.error().refused);
  EXPECT_EQ(rig.site.requests_to("/loop").size(), 12u);
}

TEST(GuardedRequest, NothingToConnectToIsAFailedRequest) {
  GuardRig rig;
  auto port = std::to_string(rig.site.port());
  auto unresolved = rig.send(base::HttpRequest::get("http://nowhere.test:" + port + "/"));
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_FALSE(unresolved.error().refused);
  EXPECT_EQ(unresolved.error().message, "could not resolve host: nowhere.test");
  auto zone = rig.send(base::HttpRequest::get("http://[fe80::1%25lo]:" + port + "/"));
  ASSERT_FALSE(zone.has_value());
  EXPECT_FALSE(zone.error().refused);
  EXPECT_EQ(zone.error().message, "invalid URL");

  // The body cap reaches the client.
  rig.site.enqueue("GET", "/big", ScriptedResponse::text(200, std::string(2000, 'b')));
  auto capped = rig.options;
  capped.max_body_bytes = 1000;
  auto big = test::run(guarded_send(base::HttpClient(), base::HttpRequest::get(rig.site.base_url() + "/big"), capped));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().http.kind, base::HttpErrorKind::TooLarge);
  EXPECT_EQ(big.error().http.size, 2000u);
  EXPECT_EQ(rig.canary.request_count(), 0u);
}

TEST(GuardedRequest, StreamsTheFinalHop) {
  GuardRig rig;
  rig.site.enqueue("GET", "/s", ScriptedResponse{.status = 301, .headers = {{"Location", "/t"}}});
  rig.site.enqueue("GET", "/t", ScriptedResponse{.chunks = {"a", "b", "c"}});
  auto body = test::run([&]() -> boost::asio::awaitable<std::string> {
    auto s = co_await guarded_open(base::HttpClient(), base::HttpRequest::get(rig.site.base_url() + "/s"), rig.options);
    if (!s) co_return "error: " + s.error().message;
    auto all = co_await s->read_all();
    co_return all ? *all : "read error";
  }());
  EXPECT_EQ(body, "abc");
}

}  // namespace
}  // namespace kestovan::runtime::web
