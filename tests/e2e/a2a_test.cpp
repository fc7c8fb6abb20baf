// The daemon as an A2A peer: the A2A project's own JavaScript client reads its card, and the
// system's own client sends, reads and cancels tasks through the card's endpoint, each task one
// turn of the daemon's agent against the fake provider.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "api_daemon.hpp"
#include "kestovan/runtime/a2a/a2a_client.hpp"
#include "support/async.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json read_card_with_sdk(std::uint16_t port) {
  const fs::path dir(KESTOVAN_E2E_DIR);
  std::string cmd = "node " + (dir / "clients" / "a2a_card.mjs").string() + " " + std::to_string(port) + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  auto report = Json::parse(out.substr(0, out.find('\n')), nullptr, false);
  EXPECT_TRUE(report.is_object()) << out;
  return report.is_object() ? report : Json::object();
}

TEST(A2aDaemon, APeerReadsTheCardAndRunsTasksThroughItsEndpoint) {
  if (!fs::exists(fs::path(KESTOVAN_E2E_DIR) / "node_modules" / "@a2a-js" / "sdk"))
    GTEST_SKIP() << "the pinned clients are not installed (scripts/bootstrap installs them)";
  test::FakeProvider provider;
  // No API key: a loopback peer may post tasks, as on a desktop without a key.
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}, {"DUSKWELL_API_KEY", ""}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string base = "http://127.0.0.1:" + std::to_string(d.port);

  auto report = read_card_with_sdk(d.port);
  ASSERT_EQ(report["ok"], true) << report.dump();
  const Json card = report["card"];
  EXPECT_EQ(card["url"], base + "/a2a");
  EXPECT_EQ(card["version"], "0.1.0");
  EXPECT_EQ(card["capabilities"]["stateTransitionHistory"], true);

  const runtime::a2a::A2aClient client;
  provider.push(test::FakeReply::text("Peer answer"));
  auto sent = test::run(client.send_task(card["url"], "Please answer the peer", "peer-session"));
  ASSERT_TRUE(sent) << sent.error() << d.daemon->log();
  EXPECT_EQ(sent->status.state(), runtime::a2a::A2aTaskStatus::Completed);
  EXPECT_EQ(sent->session_id, "peer-session");
  ASSERT_EQ(sent->messages.size(), 2u);
  EXPECT_EQ(base::to_json(sent->messages[1]), R"({"role":"agent","parts":[{"type":"text","text":"Peer answer"}]})");
  EXPECT_NE(provider.body(0).dump().find("Please answer the peer"), std::string::npos);

  auto read = test::run(client.get_task(card["url"], sent->id));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, *sent);
  auto cancelled = test::run(client.cancel_task(card["url"], sent->id));
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->status.state(), runtime::a2a::A2aTaskStatus::Cancelled);
  EXPECT_EQ(d.get("/a2a/tasks/" + sent->id).body, base::to_json(*cancelled));
  auto unknown = test::run(client.get_task(card["url"], "no-such-task"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Empty A2A response");

  // With its only agent gone the daemon publishes the fallback card and refuses tasks.
  const std::string assistant = d.assistant_id();
  ASSERT_FALSE(assistant.empty());
  ASSERT_EQ(d.send("DELETE", "/api/agents/" + assistant, "").status, 200u);
  auto fallback = Json::parse(d.get("/.well-known/agent.json", false).body);
  EXPECT_EQ(fallback["name"], "duskwell");
  EXPECT_FALSE(fallback.contains("supportedInterfaces"));
  auto refused = test::run(client.send_task(card["url"], "anyone?", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(A2A error: {"code":-32000,"message":"No agents available"})");
  EXPECT_EQ(provider.model_calls().size(), 1u);
}

}  // namespace
}  // namespace kestovan::e2e
