// "/workflow on" pins an agent to the tools it has at that moment: a tool that appears later is
// not offered until "/workflow off".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/turn_internal.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "support/async.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

using Names = std::vector<std::string>;

class StickyWorkflowTurns : public testing::TurnTest {
 protected:
  // The tool names of the request a turn on `text` sends (work, not small talk, offers tools).
  Names offered_for(const types::AgentId& id, std::string text = "List the files.") {
    provider.push(test::FakeReply::text("Done."));
    auto r = send(id, std::move(text));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    const auto body = provider.body(provider.model_calls().size() - 1);
    Names out;
    if (body.contains("tools"))
      for (const auto& t : body["tools"]) out.push_back(t["function"]["name"].get<std::string>());
    return out;
  }
  std::optional<nlohmann::json> stored_sticky(const types::AgentId& id) {
    auto s = stored_session(id).sticky_workflow;
    if (s && s->is_null()) s.reset();
    return s;
  }
  void install_note_skill() {
    std::unique_lock lock(KernelTurn::skills_mutex(*kernel));
    const_cast<SkillRegistry&>(KernelTurn::skills(*kernel))
        .add({"notes", "Keeps notes", true, {{"note_add", "Adds a note", nlohmann::json::object()}}, std::nullopt, {}});
  }
  static bool has(const Names& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

TEST_F(StickyWorkflowTurns, WorkflowOnPinsTheToolsOfThatMomentUntilWorkflowOff) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("pinned");
  const Names before = offered_for(id);
  ASSERT_FALSE(before.empty());
  EXPECT_FALSE(stored_sticky(id));

  offered_for(id, "  /Workflow ON ");
  const auto sticky = stored_sticky(id);
  ASSERT_TRUE(sticky);
  EXPECT_EQ((*sticky)["enabled"], true);
  EXPECT_EQ((*sticky)["reason"], "slash_on");
  EXPECT_EQ((*sticky)["clear_on_plain_chat"], false);
  EXPECT_EQ((*sticky)["tool_names"].get<Names>(), before);

  // A skill installed now is held back by the ceiling; the pinned tools are still offered.
  install_note_skill();
  const Names pinned = offered_for(id);
  EXPECT_EQ(pinned, before);
  EXPECT_FALSE(has(pinned, "note_add"));

  offered_for(id, "/workflow off");
  EXPECT_FALSE(stored_sticky(id));
  const Names released = offered_for(id);
  EXPECT_TRUE(has(released, "note_add"));
  EXPECT_EQ(released.size(), before.size() + 1);
}

}  // namespace
}  // namespace kestovan::kernel
