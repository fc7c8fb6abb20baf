// The telemetry events and trajectory steps of a tool call: previews and cuts. The events of
// each way through the dispatcher are checked with the dispatcher's tests.

#include "kestovan/runtime/tools/tool_call_telemetry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/trajectory_turn.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "tools/recording_telemetry.hpp"

namespace {

namespace rt = kestovan::runtime::tools;
namespace al = kestovan::runtime::agent_loop;
namespace kt = kestovan::types;
using nlohmann::json;

TEST(ToolCallTelemetry, PreviewsAndStepErrorsAreCutOnCharacters) {
  kestovan::test::RecordingRun run;
  const std::string big = std::string(23999, 'x') + "\u00e9\u00e9";
  rt::emit_tool_end(&run, "i", "t", 5, true, big, rt::kToolEndPreviewChars);
  const json& end = run.events.at(0).second;
  EXPECT_EQ(kestovan::base::utf8::char_count(end["content_preview"].get<std::string>()), 24000u);
  EXPECT_EQ(end["content_truncated"], true);
  EXPECT_EQ(end["content_chars"], 24001);
  rt::emit_approval_gate(&run, "t", "requires_approval", std::string(5000, 's'));
  EXPECT_EQ(run.events.at(1).second["summary"].get<std::string>().size(), 4000u);
  rt::emit_tool_start(nullptr, "i", "t", json::object());  // no run: nothing, no failure

  kestovan::test::EnvGuard frame{"PLIX_TRAJECTORY_FRAME_JSON", R"({"k":1})"};
  auto buffer = al::TrajectoryTurnBuffer::create(1);
  const kt::ToolResult failed{"i", std::string(511, 'e') + "\u00e9", true};
  al::record_trajectory_tool_step(buffer.get(), 0, "t", "i", std::chrono::steady_clock::now(), failed);
  al::record_trajectory_tool_step(buffer.get(), 3, "t", "i", std::chrono::steady_clock::now(), failed);  // dropped
  auto steps = buffer->take_steps_if_complete();
  ASSERT_TRUE(steps && steps->size() == 1);
  EXPECT_EQ((*steps)[0].error, std::string(511, 'e'));
  EXPECT_EQ((*steps)[0].frame_vars, (json{{"k", 1}}));
  ASSERT_TRUE((*steps)[0].tool_telemetry);
  EXPECT_EQ((*(*steps)[0].tool_telemetry)["content_len"], 512);
  EXPECT_FALSE((*steps)[0].success);
  EXPECT_EQ((*steps)[0].adapter, "builtin");
}

}  // namespace
