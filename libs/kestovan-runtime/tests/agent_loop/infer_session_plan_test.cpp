// The inference-session step of a turn: a session remembered on another base URL is never
// deleted there, so the bearer key never follows stored data.

#include "kestovan/runtime/agent_loop/infer_session_plan.hpp"

#include <gtest/gtest.h>

namespace kestovan::runtime::agent_loop {
namespace {

using Kind = InferSessionStep::Kind;

memory::PersistedInferControlPlane plane(std::string url, std::string fingerprint, bool baseline) {
  memory::PersistedInferControlPlane p;
  p.infer_session_id = base::Uuid::v4();
  p.bundle_version = 3;
  p.static_fingerprint = std::move(fingerprint);
  p.infer_base_url = std::move(url);
  if (baseline) p.baseline_infer_request_json = "{}";
  return p;
}

TEST(InferSessionPlanTest, ReusePatchOrCreate) {
  const std::string base = "http://svc:8787";
  EXPECT_EQ(choose_infer_session_step(std::nullopt, base, "f1"), (InferSessionStep{Kind::Create, std::nullopt}));

  auto same = plane(base, "f1", false);
  EXPECT_EQ(choose_infer_session_step(same, base, "f1").kind, Kind::Reuse);
  // Fingerprint changed without a baseline: the old session is deleted on this service.
  EXPECT_EQ(choose_infer_session_step(same, base, "f2"), (InferSessionStep{Kind::Create, same.infer_session_id}));

  auto with_baseline = plane(base, "f1", true);
  EXPECT_EQ(choose_infer_session_step(with_baseline, base, "f2").kind, Kind::Patch);
  // A patch that failed recreates, deleting the old session on the configured service.
  EXPECT_EQ(create_step_after(with_baseline, base), (InferSessionStep{Kind::Create, with_baseline.infer_session_id}));
}

TEST(InferSessionPlanTest, PlaneOnAnotherBaseUrlIsForgottenWithoutDelete) {
  auto elsewhere = plane("http://attacker.example", "f1", true);
  const auto step = choose_infer_session_step(elsewhere, "http://svc:8787", "f1");
  EXPECT_EQ(step.kind, Kind::Create);
  EXPECT_FALSE(step.delete_before_create);
  EXPECT_FALSE(create_step_after(elsewhere, "http://svc:8787").delete_before_create);
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
