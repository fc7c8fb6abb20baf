// The scheduled-program host-adapter decision and its description.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovan/kernel/plix_host_env.hpp"

namespace kestovan::kernel {
namespace {

using Json = nlohmann::json;

types::AgentEntry entry_with(std::function<void(types::AgentManifest&)> edit) {
  types::AgentManifest m;
  edit(m);
  return types::AgentEntry::spawned(types::AgentId::generate(), "a", std::move(m), types::SessionId::generate(),
                                    std::nullopt, base::Timestamp::now());
}

TEST(PlixHostAdapter, AllowlistSourceFollowsMetadataThenGrants) {
  struct Case {
    const char* what;
    std::function<void(types::AgentManifest&)> edit;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"no grants", [](auto&) {}, "none"},
      {"xwp discover only", [](auto& m) { m.capabilities.xwp_discover = true; }, "none"},
      {"xwp connect", [](auto& m) { m.capabilities.xwp_connect = {"peer"}; }, "default_online"},
      {"spawn", [](auto& m) { m.capabilities.agent_spawn = true; }, "default_online"},
      {"network", [](auto& m) { m.capabilities.network = {"*"}; }, "default_online"},
      {"metadata dash beats grants",
       [](auto& m) {
         m.capabilities.network = {"*"};
         m.metadata["plix_host_adapter_allowlist"] = "-";
       },
       "none"},
      {"metadata Off", [](auto& m) { m.metadata["plix_host_adapter_allowlist"] = " OfF "; }, "none"},
      {"metadata blank", [](auto& m) { m.metadata["plix_host_adapter_allowlist"] = "   "; }, "none"},
      {"metadata not text",
       [](auto& m) {
         m.metadata["plix_host_adapter_allowlist"] = 5;
         m.capabilities.shell = {"ls"};
       },
       "default_online"},
      {"metadata list", [](auto& m) { m.metadata["plix_host_adapter_allowlist"] = " core,http "; }, "metadata"},
  };
  for (const auto& c : cases) {
    auto info = scheduled_plix_host_adapter_info(entry_with(c.edit));
    EXPECT_EQ(info["source"], c.source) << c.what;
    EXPECT_EQ(info["plix_allow_ir_declared_adapters"], "1") << c.what;
  }
  auto online = scheduled_plix_host_adapter_info(entry_with([](auto& m) { m.capabilities.tools = {"x"}; }));
  EXPECT_EQ(online["adapter_count"], 31);
  EXPECT_EQ(kDefaultPlixHostAdapterAllowlist.size(), 229u);
  auto custom = scheduled_plix_host_adapter_info(
      entry_with([](auto& m) { m.metadata["plix_host_adapter_allowlist"] = " a,b "; }));
  EXPECT_EQ(custom["allowlist"], " a,b ");  // passed on untrimmed
  EXPECT_EQ(custom["summary"], "Custom list from manifest metadata:  a,b .");
}

TEST(PlixHostAdapter, PreviewCutsLongListsAndIrSwitchReadsItsForms) {
  auto summary_of = [](std::string list) {
    return scheduled_plix_host_adapter_info(
               entry_with([&](auto& m) { m.metadata["plix_host_adapter_allowlist"] = list; }))["summary"]
        .get<std::string>();
  };
  const std::string prefix = "Custom list from manifest metadata: ";
  EXPECT_EQ(summary_of(std::string(93, 'a')), prefix + std::string(93, 'a') + ".");
  EXPECT_EQ(summary_of(std::string(120, 'b')), prefix + std::string(93, 'b') + "\u2026.");
  // A cut inside a character steps back to its start.
  EXPECT_EQ(summary_of(std::string(92, 'c') + "\xc3\xa9" + "zzzz"), prefix + std::string(92, 'c') + "\u2026.");

  for (auto [value, on] : std::vector<std::pair<Json, bool>>{
           {"False", false}, {false, false}, {" off ", false}, {"0", false}, {0, true}, {"", true}, {true, true}}) {
    types::AgentManifest m;
    m.metadata["plix_allow_ir_declared_adapters"] = value;
    EXPECT_EQ(plix_allow_ir_declared_adapters_from_manifest(m), on) << value;
  }
}

}  // namespace
}  // namespace kestovan::kernel
