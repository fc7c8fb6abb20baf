// An agent on the local inference service, through the daemon's message routes.

#include <gtest/gtest.h>

#include <csignal>

#include "api_daemon.hpp"
#include "support/fake_infer_service.hpp"

namespace kestovan::e2e {
namespace {

namespace fake = test::infer_service;
using nlohmann::json;

TEST(InferenceServiceDaemon, TurnsGoToTheServiceAndItsStreamIsRelayedInOrder) {
  test::HttpTestServer service;
  service.enqueue("POST", "/tessik/v1/infer", fake::json_answer(fake::answer("Hello from the service", json::array(), 3, 4)));
  service.enqueue("POST", "/tessik/v1/infer/stream",
                  fake::stream_answer(fake::event_stream({fake::phase("planning", "step 1"), fake::delta("Stre"),
                                                          fake::delta("amed"), fake::answer("Streamed")}),
                                      5));
  service.enqueue("POST", "/tessik/v1/infer/stream", test::ScriptedResponse::text(503, "service unavailable"));
  ApiDaemon d(infer_service_env(service.base_url()), infer_service_model_config());
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();

  auto turn = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"hi"})");
  ASSERT_EQ(turn.status, 200u) << turn.body << d.daemon->log();
  EXPECT_EQ(json::parse(turn.body)["response"], "Hello from the service");
  auto sent = service.requests_to("/tessik/v1/infer");
  ASSERT_EQ(sent.size(), 1u);
  auto request = json::parse(sent[0].body);
  EXPECT_EQ(request["messages"].back(), (json{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(request["tool_patch_profiles"].size(), 13u);

  auto streamed = d.send("POST", "/api/agents/" + agent + "/message/stream", R"({"message":"again"})");
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  const auto& body = streamed.body;
  const auto phase = body.find("event: phase\n");
  const auto first = body.find("\"Stre\"");
  const auto second = body.find("\"amed\"");
  const auto done = body.find("event: done\n");
  ASSERT_NE(phase, std::string::npos) << body;
  ASSERT_NE(first, std::string::npos) << body;
  ASSERT_NE(second, std::string::npos) << body;
  ASSERT_NE(done, std::string::npos) << body;
  EXPECT_LT(phase, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, done);
  EXPECT_NE(body.find("step 1"), std::string::npos) << body;

  auto failed = d.send("POST", "/api/agents/" + agent + "/message/stream", R"({"message":"third"})");
  ASSERT_EQ(failed.status, 200u) << failed.body;
  EXPECT_NE(failed.body.find("event: error"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find("event: done"), std::string::npos) << failed.body;
  EXPECT_EQ(d.get("/api/health", false).status, 200u);

  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

}  // namespace
}  // namespace kestovan::e2e
