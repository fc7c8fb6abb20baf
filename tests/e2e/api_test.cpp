// The daemon's HTTP API as clients reach it: the real executable on an ephemeral loopback
// port with a temporary data home, found through the daemon.json it writes.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api_daemon.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;

TEST(DaemonApi, AMessageTurnWithAnAttachedUploadThenTheSessionRoutes) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("Hello from the fake model"));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();
  ASSERT_FALSE(agent.empty());

  const std::string form =
      "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dot.png\"\r\nContent-Type: "
      "image/png\r\n\r\nPNGBYTES\r\n--B0--\r\n";
  auto up = d.send("POST", "/api/agents/" + agent + "/upload", form, "multipart/form-data; boundary=B0");
  ASSERT_EQ(up.status, 201u) << up.body;
  const std::string file_id = nlohmann::json::parse(up.body)["file_id"];
  EXPECT_EQ(d.get("/api/uploads/" + file_id, false).body, "PNGBYTES");

  const nlohmann::json message = {{"message", "Say hello"}, {"attachments", {{{"file_id", file_id}}}}};
  auto turn = d.send("POST", "/api/agents/" + agent + "/message", message.dump());
  ASSERT_EQ(turn.status, 200u) << turn.body << d.daemon->log();
  auto reply = nlohmann::json::parse(turn.body);
  EXPECT_EQ(reply["response"], "Hello from the fake model");
  EXPECT_EQ(reply["turn_outcome"], "completed");
  EXPECT_EQ(reply["input_tokens"], 12);
  EXPECT_EQ(reply["output_tokens"], 7);
  ASSERT_EQ(provider.model_calls().size(), 1u);
  EXPECT_NE(provider.model_calls()[0].body.find("UE5HQllURVM="), std::string::npos) << "the image reached the model";

  auto session = nlohmann::json::parse(d.get("/api/agents/" + agent + "/session").body);
  ASSERT_GE(session["messages"].size(), 2u) << session.dump();
  EXPECT_EQ(session["messages"].back()["role"], "Assistant");
  EXPECT_EQ(session["messages"].back()["content"], "Hello from the fake model");
  EXPECT_EQ(session["loop_active"], false);
  const std::string session_id = session["session_id"];

  auto labelled = d.send("PUT", "/api/sessions/" + session_id + "/label", R"({"label":"first chat"})");
  EXPECT_EQ(labelled.status, 200u) << labelled.body;
  auto found = nlohmann::json::parse(d.get("/api/agents/assistant/sessions/by-label/first%20chat").body);
  EXPECT_EQ(found["session_id"], session_id);
  auto all = nlohmann::json::parse(d.get("/api/sessions").body);
  ASSERT_EQ(all["sessions"].size(), 1u);
  EXPECT_EQ(all["sessions"][0]["label"], "first chat");

  EXPECT_EQ(d.send("PUT", "/api/memory/agents/any/kv/colour", R"({"value":"blue"})").status, 200u);
  EXPECT_EQ(nlohmann::json::parse(d.get("/api/memory/agents/other/kv/colour").body)["value"], "blue");

  // Deleting the agent's current session gives it a fresh one.
  EXPECT_EQ(d.send("DELETE", "/api/sessions/" + session_id, "").status, 200u);
  auto fresh = nlohmann::json::parse(d.get("/api/agents/" + agent + "/session").body);
  EXPECT_NE(fresh["session_id"], session_id);
  EXPECT_EQ(fresh["messages"].size(), 0u);

  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

TEST(DaemonApi, ServesHealthAndGuardedRoutesOnLoopbackAndStopsThroughTheShutdownRoute) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_EQ(d.info["pid"], d.daemon->pid());
  EXPECT_TRUE(d.info["listen_addr"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(d.info["version"], "0.8.0");

  auto health = d.get("/api/health", false);
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(health.body)["status"], "ok") << health.body;

  EXPECT_EQ(d.get("/api/commands", false).status, 401u);
  HttpCall wrong{"GET", "/api/commands", {{"Authorization", "Bearer not-the-key"}}, {}};
  EXPECT_EQ(http(d.port, wrong).status, 401u);
  auto commands = d.get("/api/commands");
  EXPECT_EQ(commands.status, 200u) << commands.body;

  auto bye = http(d.port, {"POST", "/api/shutdown", {{"Authorization", std::string("Bearer ") + kKey}}, {}});
  EXPECT_EQ(bye.status, 200u);
  EXPECT_EQ(bye.body, R"({"status":"shutting_down"})");
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  EXPECT_EQ(d.daemon->count("Duskwell kernel shut down (1 agents preserved)"), 1u) << d.daemon->log();
  EXPECT_FALSE(fs::exists(d.daemon_json()));
  EXPECT_EQ(d.daemon->log().find(kKey), std::string::npos);
}

TEST(DaemonApi, SigtermStopsServingAndExitsCleanly) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_EQ(d.get("/api/version").status, 200u);
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  EXPECT_EQ(d.daemon->count("Duskwell kernel shut down"), 1u) << d.daemon->log();
  EXPECT_FALSE(fs::exists(d.daemon_json()));
  EXPECT_EQ(d.get("/api/health").status, 0u);
}

TEST(DaemonApi, AnAddressAlreadyInUseStopsTheDaemonWithTheReason) {
  ApiDaemon first;
  ASSERT_NE(first.port, 0) << first.daemon->log();
  test::TempDir other;
  Daemon second(other.path(), "second.log", {{"DUSKWELL_LISTEN", "127.0.0.1:" + std::to_string(first.port)}});
  EXPECT_EQ(second.wait_exit(), 1) << second.log();
  EXPECT_NE(second.log().find("cannot listen on 127.0.0.1:" + std::to_string(first.port)), std::string::npos)
      << second.log();
}

TEST(DaemonApi, ARunningTurnTakesSideRemarksAndAnIdleAgentRefusesThem) {
  test::FakeProvider provider;
  auto slow = test::FakeReply::text("done");
  slow.delay = std::chrono::milliseconds(1500);
  provider.push(slow);
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();
  HttpAnswer turn;
  std::thread running([&] { turn = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"work"})"); });
  bool active = false;
  for (int i = 0; i < 100 && !active; ++i) {  // polled as a client does: the API has no event for it
    auto digest = nlohmann::json::parse(d.get("/api/agents/" + agent + "/session/digest").body, nullptr, false);
    active = digest.is_object() && digest["loop_active"] == true;
    if (!active) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(active);
  auto btw = d.send("POST", "/api/agents/" + agent + "/btw", R"({"text":"also check the logs"})");
  EXPECT_EQ(btw.status, 200u) << btw.body;
  EXPECT_EQ(btw.body, R"({"status":"injected"})");
  running.join();
  EXPECT_EQ(turn.status, 200u) << turn.body;
  EXPECT_EQ(d.send("POST", "/api/agents/" + agent + "/redirect", R"({"text":"stop"})").status, 409u);
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

TEST(DaemonApi, AProviderThatRefusesTheCallFailsTheTurnWithItsReason) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::error(401));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();
  auto turn = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"hi"})");
  auto body = nlohmann::json::parse(turn.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << turn.body;
  EXPECT_EQ(turn.status, 500u) << turn.body;
  EXPECT_EQ(body["error"], "Message delivery failed");
  EXPECT_NE(body["detail"].get<std::string>().find("Invalid API key provided"), std::string::npos) << turn.body;
  EXPECT_EQ(body["path"], "/api/agents/:id/message");
  EXPECT_EQ(d.get("/api/health", false).status, 200u);
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The text of every "chunk" event, joined.
std::string chunk_text(const std::string& sse) {
  std::string text;
  std::istringstream in(sse);
  bool chunk = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("event: ")) chunk = line == "event: chunk";
    if (chunk && line.starts_with("data: "))
      text += nlohmann::json::parse(line.substr(6))["content"].get<std::string>();
  }
  return text;
}

TEST(DaemonApi, AStreamedTurnArrivesAsServerSentEventsAndAFailureEndsWithOneErrorEvent) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("Streamed hello"));
  provider.push(test::FakeReply::error(401));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();

  auto streamed = d.send("POST", "/api/agents/" + agent + "/message/stream", R"({"message":"hi"})");
  ASSERT_EQ(streamed.status, 200u) << streamed.body << d.daemon->log();
  EXPECT_EQ(streamed.header("content-type").value_or(""), "text/event-stream");
  EXPECT_NE(streamed.body.find("event: chunk\n"), std::string::npos) << streamed.body;
  EXPECT_EQ(chunk_text(streamed.body), "Streamed hello") << streamed.body;
  EXPECT_NE(streamed.body.find("event: done\n"), std::string::npos) << streamed.body;
  EXPECT_EQ(occurrences(streamed.body, "event: error"), 0u);
  auto session = nlohmann::json::parse(d.get("/api/agents/" + agent + "/session").body);
  ASSERT_GE(session["messages"].size(), 2u) << session.dump();
  EXPECT_EQ(session["messages"].back()["content"], "Streamed hello");

  // The provider refuses the next call after the stream has begun.
  auto failed = d.send("POST", "/api/agents/" + agent + "/message/stream", R"({"message":"again"})");
  ASSERT_EQ(failed.status, 200u) << failed.body;
  EXPECT_EQ(occurrences(failed.body, "event: error"), 1u) << failed.body;
  EXPECT_EQ(d.get("/api/health", false).status, 200u);

  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

}  // namespace
}  // namespace kestovan::e2e
