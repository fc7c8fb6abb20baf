// Deleting dropped conversations' sessions on a loopback service: only on the configured
// address, on the caller's loop or a thread of its own, each delete retried once at most.

#include "kestovan/runtime/infer/infer_session_teardown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::infer_session_teardown {
namespace {

using test::EnvGuard;
using test::HttpTestServer;
using test::ScriptedResponse;
using Planes = std::vector<memory::PersistedInferControlPlane>;

constexpr const char* kSessionPath = "/tessik/v1/infer/session/";

memory::PersistedInferControlPlane plane_on(std::string base) {
  memory::PersistedInferControlPlane p;
  p.infer_session_id = base::Uuid::v4();
  p.infer_base_url = std::move(base);
  return p;
}

std::string delete_path(const memory::PersistedInferControlPlane& p) {
  return kSessionPath + p.infer_session_id.to_string();
}

TEST(InferSessionTeardown, OnlySessionsOnTheConfiguredServiceAreSelected) {
  const Planes planes{plane_on("http://svc:8787"), plane_on("http://other:1"), plane_on("http://svc:8787/"),
                      plane_on("http://svc:8787/tessik/v1")};
  const auto kept = control_planes_to_tear_down(planes, std::string("http://svc:8787/"));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].infer_session_id, planes[0].infer_session_id);
  EXPECT_EQ(kept[1].infer_session_id, planes[2].infer_session_id);
  EXPECT_EQ(kept[2].infer_session_id, planes[3].infer_session_id);
  EXPECT_TRUE(control_planes_to_tear_down(planes, std::nullopt).empty());
  EXPECT_TRUE(control_planes_to_tear_down(planes, std::string("/")).empty());
}

TEST(InferSessionTeardown, AFailedDeleteIsTriedOnceMoreAndA404IsFinal) {
  HttpTestServer server;
  const auto retried = plane_on(server.base_url() + "/tessik/v1/"), gone = plane_on(server.base_url() + "/"),
             dropped = plane_on(server.base_url());
  server.enqueue("DELETE", delete_path(retried), ScriptedResponse::text(503, "busy"));
  server.enqueue("DELETE", delete_path(retried), ScriptedResponse::text(204, ""));
  server.enqueue("DELETE", delete_path(gone), ScriptedResponse::text(404, "unknown"));
  server.enqueue("DELETE", delete_path(dropped), ScriptedResponse::text(500, "down"));
  EnvGuard key{"TESSIK_NATIVE_INFER_API_KEY", std::nullopt};
  EnvGuard key2{"TESSIK_API_KEY", std::nullopt};
  boost::asio::io_context io;
  spawn_infer_session_teardown_best_effort({retried, gone, dropped}, server.base_url(), io.get_executor());
  io.run();
  std::vector<std::string> seen;
  for (const auto& r : server.requests()) {
    seen.push_back(r.target);
    EXPECT_FALSE(r.has_header("Authorization"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{delete_path(retried), delete_path(retried), delete_path(gone),
                                            delete_path(dropped), delete_path(dropped)}));
}

TEST(InferSessionTeardown, DeletesOnTheCallersLoopOrItsOwnThreadAndNeverElsewhere) {
  HttpTestServer server, other;
  const auto mine = plane_on(server.base_url() + "/");
  const auto theirs = plane_on(other.base_url());
  EnvGuard k{"TESSIK_NATIVE_INFER_API_KEY", "sk-teardown"};

  // On a loop of the caller's.
  boost::asio::io_context io;
  spawn_infer_session_teardown_best_effort({theirs, mine}, server.base_url(), io.get_executor());
  io.run();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "DELETE");
  EXPECT_EQ(server.requests()[0].path, delete_path(mine));
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-teardown");

  // Without one: a thread of its own.
  server.clear_requests();
  spawn_infer_session_teardown_best_effort({mine}, server.base_url(), std::nullopt);
  EXPECT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));

  // Nothing configured, or nothing to delete: no request at all.
  server.clear_requests();
  spawn_infer_session_teardown_best_effort({mine}, std::nullopt, std::nullopt);
  spawn_infer_session_teardown_best_effort({}, server.base_url(), std::nullopt);
  EXPECT_FALSE(server.wait_for_requests(1, std::chrono::milliseconds(200)));
  EXPECT_EQ(other.request_count(), 0u);
}

}  // namespace
}  // namespace kestovan::runtime::infer_session_teardown
