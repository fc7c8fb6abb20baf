#include "kestovan/kernel/pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "kestovan/memory/paired_devices.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/values.hpp"

namespace kestovan::kernel {
namespace {

using namespace std::chrono_literals;

types::PairingConfig enabled(std::uint64_t max_devices = 10, std::uint64_t expiry = 300) {
  types::PairingConfig c;
  c.enabled = true;
  c.max_devices = max_devices;
  c.token_expiry_secs = expiry;
  return c;
}

PairedDevice device(std::string id) {
  const auto t = test::timestamp("2025-01-01T00:00:00Z");
  return PairedDevice{std::move(id), "Phone", "ios", t, t, std::nullopt};
}

class Pairing : public ::testing::Test {
 protected:
  base::Timestamp now = test::timestamp("2025-05-01T10:00:00Z");
  PairingManager::Clock clock = [this] { return now; };
  std::vector<std::pair<std::string, bool>> hook_calls;
  PairingPersistHook recording = [this](const PairedDevice& d, bool removed) {
    hook_calls.emplace_back(d.device_id, removed);
  };
  void advance(std::chrono::seconds s) {
    now = base::Timestamp(now.time_point() + std::chrono::duration_cast<std::chrono::nanoseconds>(s));
  }
};

TEST_F(Pairing, TokensAreRandomHexAndUsedOnce) {
  PairingManager m(enabled(), clock);
  m.set_persist(recording);
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto r = m.create_pairing_request();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->token.size(), 64u);
    EXPECT_EQ(r->token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(r->expires_at.unix_seconds() - r->created_at.unix_seconds(), 300);
    seen.insert(r->token);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(m.create_pairing_request().error(), "Too many pending pairing requests. Try again later.");

  const std::string token = *seen.begin();
  auto paired = m.complete_pairing(token, device("d1"));
  ASSERT_TRUE(paired);
  EXPECT_EQ(*paired, device("d1"));
  EXPECT_EQ(m.complete_pairing(token, device("d2")).error(), "Invalid or expired pairing token");
  EXPECT_EQ(m.complete_pairing(token.substr(1), device("d2")).error(), "Invalid or expired pairing token");
  EXPECT_EQ(m.complete_pairing(std::string(64, '0'), device("d2")).error(), "Invalid or expired pairing token");
  EXPECT_EQ(hook_calls, (std::vector<std::pair<std::string, bool>>{{"d1", false}}));
  EXPECT_TRUE(m.create_pairing_request());  // a slot is free again
}

TEST_F(Pairing, ExpiredTokensFailOnceAndMakeRoom) {
  PairingManager m(enabled(10, 60), clock);
  auto first = m.create_pairing_request().value();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(m.create_pairing_request());
  advance(61s);
  EXPECT_EQ(m.complete_pairing(first.token, device("d")).error(), "Pairing token has expired");
  EXPECT_EQ(m.complete_pairing(first.token, device("d")).error(), "Invalid or expired pairing token");
  // Four expired requests remain pending; the fifth creation drops them first.
  ASSERT_TRUE(m.create_pairing_request());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(m.create_pairing_request());
  EXPECT_FALSE(m.create_pairing_request());
}

TEST_F(Pairing, TheDeviceLimitKeepsTheTokenForLater) {
  PairingManager m(enabled(1), clock);
  m.set_persist(recording);
  ASSERT_TRUE(m.complete_pairing(m.create_pairing_request()->token, device("d1")));
  const std::string token = m.create_pairing_request()->token;
  EXPECT_EQ(m.complete_pairing(token, device("d1")).error(),
            "Maximum paired devices (1) reached. Remove a device first.");  // also for the same id
  EXPECT_EQ(m.remove_device("nope").error(), "Device 'nope' not found");
  ASSERT_TRUE(m.remove_device("d1"));
  ASSERT_TRUE(m.complete_pairing(token, device("d2")));
  EXPECT_EQ(hook_calls, (std::vector<std::pair<std::string, bool>>{{"d1", false}, {"d1", true}, {"d2", false}}));

  PairingManager none(enabled(0), clock);
  EXPECT_EQ(none.complete_pairing(none.create_pairing_request()->token, device("x")).error(),
            "Maximum paired devices (0) reached. Remove a device first.");
}

TEST_F(Pairing, DisabledOrUnrepresentableRequestsAreRefused) {
  PairingManager off(types::PairingConfig{}, clock);
  EXPECT_EQ(off.create_pairing_request().error(), "Device pairing is disabled");

  PairingManager far(enabled(10, std::numeric_limits<std::uint64_t>::max()), clock);
  auto r = far.create_pairing_request();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too far in the future"), std::string::npos) << r.error();
  PairingManager edge(enabled(10, 9'000'000'000ull), clock);  // past the year 2262
  EXPECT_FALSE(edge.create_pairing_request());
}

TEST_F(Pairing, DevicesSurviveARestartThroughTheTableHook) {
  test::TempDir dir;
  types::MemoryConfig config;
  config.max_connections = 2;
  auto substrate = memory::MemorySubstrate::open(dir.path() / "duskwell.db", config, 0.1f).value();
  {
    PairingManager m(enabled(), clock);
    m.set_persist(paired_devices_table_hook(substrate->pool()));
    auto d = device("phone-1");
    d.push_token = "push";
    ASSERT_TRUE(m.complete_pairing(m.create_pairing_request()->token, d));
    ASSERT_TRUE(m.complete_pairing(m.create_pairing_request()->token, device("phone-2")));
    ASSERT_TRUE(m.remove_device("phone-2"));
  }
  PairingManager restarted(enabled(), clock);
  std::vector<std::pair<std::string, bool>> calls;
  restarted.set_persist([&](const PairedDevice& d, bool removed) { calls.emplace_back(d.device_id, removed); });
  restarted.load_devices(paired_devices_from_rows(memory::load_paired_devices(substrate->pool()).value()));
  auto devices = restarted.list_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, "phone-1");
  EXPECT_EQ(devices[0].push_token, "push");
  EXPECT_EQ(devices[0].paired_at, device("x").paired_at);
  EXPECT_TRUE(calls.empty());  // loading never calls the hook
}

}  // namespace
}  // namespace kestovan::kernel

namespace kestovan::kernel {
namespace {

std::vector<PairingManager::PushOutcome> push(const PairingManager& m, std::string title, std::string message) {
  boost::asio::io_context io;
  auto f = kestovan::test::spawn_future(io, m.notify_devices(std::move(title), std::move(message)));
  io.run();
  return f.get();
}

using Outcomes = std::vector<PairingManager::PushOutcome>;

TEST(PairingPush, OneRequestPerProviderAndEveryDeviceOnSuccess) {
  test::HttpTestServer server;
  server.enqueue("POST", "/message", test::ScriptedResponse::json(200, "{}"));
  server.enqueue("POST", "/topic", test::ScriptedResponse::json(500, "{}"));
  auto config = enabled();
  config.push_provider = "gotify";
  PairingManager gotify(config);
  gotify.load_devices({device("d1"), device("d2")});

  types::withdraw_process_env("GOTIFY_APP_TOKEN");
  types::withdraw_process_env("GOTIFY_SERVER_URL");
  EXPECT_EQ(push(gotify, "t", "m"), (Outcomes{{"gotify", "GOTIFY_APP_TOKEN not set"}}));
  types::publish_process_env("GOTIFY_APP_TOKEN", "app-token");
  EXPECT_EQ(push(gotify, "t", "m"), (Outcomes{{"gotify", "GOTIFY_SERVER_URL not set"}}));
  types::publish_process_env("GOTIFY_SERVER_URL", server.base_url() + "//");
  auto sent = push(gotify, "Title", "Body");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].error);
  const auto req = server.requests_to("/message").at(0);
  EXPECT_EQ(req.header("X-Gotify-Key"), "app-token");
  EXPECT_EQ(nlohmann::json::parse(req.body),
            (nlohmann::json{{"title", "Title"}, {"message", "Body"}, {"priority", 5}}));

  config.push_provider = "ntfy";
  config.ntfy_url = server.base_url();
  PairingManager no_topic(config);
  EXPECT_EQ(push(no_topic, "t", "m"), (Outcomes{{"ntfy", "ntfy_topic not configured"}}));
  config.ntfy_topic = "topic";
  PairingManager ntfy(config);
  EXPECT_EQ(push(ntfy, "t", "m"), (Outcomes{{"ntfy", "ntfy returned HTTP 500 Internal Server Error"}}));
  auto bad_title = push(ntfy, "two\nlines", "m");
  ASSERT_EQ(bad_title.size(), 1u);
  EXPECT_TRUE(bad_title[0].error->starts_with("ntfy request failed: ")) << *bad_title[0].error;
  EXPECT_EQ(server.requests_to("/topic").size(), 1u) << "a bad header value sends nothing";

  for (const char* other : {"none", "", "Ntfy"}) {
    config.push_provider = other;
    EXPECT_TRUE(push(PairingManager(config), "t", "m").empty()) << other;
  }
}

}  // namespace
}  // namespace kestovan::kernel
