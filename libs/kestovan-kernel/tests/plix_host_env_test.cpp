#include "kestovan/kernel/plix_host_env.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "kernel_fixture.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/runtime/tools/subprocess_sandbox.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

types::AgentEntry plix_entry(std::string name, std::map<std::string, nlohmann::json> metadata,
                             types::ManifestCapabilities caps = {}) {
  types::AgentEntry e;
  e.id = types::AgentId::generate();
  e.name = name;
  e.manifest.name = std::move(name);
  e.manifest.metadata = std::move(metadata);
  e.manifest.capabilities = std::move(caps);
  return e;
}

types::ManifestCapabilities with_network() {
  types::ManifestCapabilities c;
  c.network = {"*"};
  return c;
}

TEST(PlixHostAdapters, AllowlistAndIrSwitchFollowTheManifest) {
  const std::string full(kDefaultPlixHostAdapterAllowlist);
  ASSERT_EQ(full.size(), 229u);
  types::ManifestCapabilities discover_only;
  discover_only.xwp_discover = true;
  discover_only.memory_read = {"*"};
  discover_only.agent_message = {"*"};
  types::ManifestCapabilities connect = discover_only;
  connect.xwp_connect = {"peer"};
  types::ManifestCapabilities spawn;
  spawn.agent_spawn = true;
  types::ManifestCapabilities shell;
  shell.shell = {"ls"};

  using Decision = std::optional<PlixAllowlistDecision>;
  struct Case {
    const char* label;
    std::map<std::string, nlohmann::json> metadata;
    types::ManifestCapabilities caps;
    Decision want;
  };
  const std::vector<Case> cases = {
      {"dash", {{"plix_host_adapter_allowlist", "-"}}, with_network(), std::nullopt},
      {"spaces", {{"plix_host_adapter_allowlist", "   "}}, with_network(), std::nullopt},
      {"off", {{"plix_host_adapter_allowlist", " OfF "}}, with_network(), std::nullopt},
      {"custom kept untrimmed",
       {{"plix_host_adapter_allowlist", " core,http "}},
       {},
       PlixAllowlistDecision{true, " core,http "}},
      {"non-text ignored", {{"plix_host_adapter_allowlist", 3}}, with_network(), PlixAllowlistDecision{false, full}},
      {"discover only", {}, discover_only, std::nullopt},
      {"xwp connect", {}, connect, PlixAllowlistDecision{false, full}},
      {"spawn", {}, spawn, PlixAllowlistDecision{false, full}},
      {"shell", {}, shell, PlixAllowlistDecision{false, full}},
      {"offline", {}, {}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_plix_host_adapter_allowlist_for_entry(plix_entry("a", c.metadata, c.caps)), c.want) << c.label;

  const std::vector<std::pair<std::optional<nlohmann::json>, bool>> switches = {
      {std::nullopt, true}, {"False", false}, {" NO ", false}, {"0", false}, {"off", false},
      {false, false},       {true, true},     {0, true},       {"", true},   {"yes", true}};
  for (const auto& [value, want] : switches) {
    std::map<std::string, nlohmann::json> metadata;
    if (value) metadata["plix_allow_ir_declared_adapters"] = *value;
    EXPECT_EQ(plix_allow_ir_declared_adapters_from_manifest(plix_entry("a", metadata).manifest), want)
        << (value ? value->dump() : "absent");
  }

  for (auto [listen, url] :
       {std::pair{"0.0.0.0:4200", "http://127.0.0.1:4200"}, std::pair{"[::]:4200", "http://127.0.0.1:4200"},
        std::pair{" 127.0.0.1:50051 ", "http://127.0.0.1:50051"}})
    EXPECT_EQ(plix_daemon_base_url(listen), url) << listen;
}

class PlixChildren : public testing::KernelTest {
 protected:
  types::AgentId add(DuskwellKernel& k, types::AgentEntry entry) {
    const auto id = entry.id;
    EXPECT_TRUE(k.registry().register_agent(std::move(entry)));
    return id;
  }

  // What a real child started with the prepared command sees.
  std::set<std::string> child_environment(const DuskwellKernel& k, std::optional<types::AgentId> agent) {
    base::ChildSpec command;
    command.program = "/usr/bin/env";
    k.prepare_plix_command(command, agent);
    auto run = base::run_child(command);
    EXPECT_TRUE(run.success()) << run.err.bytes;
    std::set<std::string> out;
    std::istringstream lines(run.out.bytes);
    for (std::string line; std::getline(lines, line);) out.insert(line);
    return out;
  }

  // The allowlisted base every child gets, plus `extra`.
  static std::set<std::string> expected(std::vector<std::string> extra) {
    std::set<std::string> out;
    for (auto& e : runtime::tools::sandbox_environment({"USER"})) out.insert(e);
    for (auto& e : extra) out.insert(e);
    return out;
  }

  // The PLIX credential variables as the daemon resolves them here.
  static std::vector<std::string> credentials() {
    std::vector<std::string> out;
    for (auto key : kPlixCredentialEnvKeys)
      if (auto v = types::process_env(std::string(key))) out.push_back(std::string(key) + "=" + *v);
    for (auto key : kPlixExtensionEnvKeys)
      if (auto v = types::process_env(std::string(key))) out.push_back(std::string(key) + "=" + *v);
    return out;
  }
};

TEST_F(PlixChildren, EachChildHoldsExactlyItsVariablesAndTheDaemonsStayUnchanged) {
  set_env("OPENAI_API_KEY", "sk-plix-test");
  set_env("PLIX_WEB_MODEL", "");  // resolves to the empty value: still passed on
  set_env("LEADS_CSV", "/tmp/leads.csv");
  set_env("PLIX_HOST_ADAPTER_ALLOWLIST", "everything");
  set_env("UNRELATED_DAEMON_SECRET", "never-inherited");
  auto config = base_config();
  config.api_listen = "0.0.0.0:4200";
  auto k = boot(std::move(config));
  const auto online = add(*k, plix_entry("online", {}, with_network()));
  const auto offline = add(*k, plix_entry("offline", {{"plix_allow_ir_declared_adapters", "false"}}));
  const auto daemon_before = base::current_environment();
  test::LogCapture log("kernel");

  const std::vector<std::string> urls = {"KESTOVAN_DAEMON_BASE_URL=http://127.0.0.1:4200",
                                         "DUSKWELL_DAEMON_BASE_URL=http://127.0.0.1:4200"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto keys = credentials();
  ASSERT_GE(keys.size(), 3u);

  EXPECT_EQ(
      child_environment(*k, online),
      expected(plus(plus(keys, urls), {"PLIX_HOST_ADAPTER_ALLOWLIST=" + std::string(kDefaultPlixHostAdapterAllowlist),
                                       "PLIX_ALLOW_IR_DECLARED_ADAPTERS=1"})));
  // An agent whose programs may reach no host adapter gets no secrets either.
  EXPECT_EQ(child_environment(*k, offline), expected(plus(urls, {"PLIX_ALLOW_IR_DECLARED_ADAPTERS=0"})));
  // The operator's own run from the dashboard: the keys, no allowlist.
  EXPECT_EQ(child_environment(*k, std::nullopt),
            expected(plus(plus(keys, urls), {"PLIX_ALLOW_IR_DECLARED_ADAPTERS=1"})));
  const auto gone = types::AgentId::generate();
  EXPECT_EQ(child_environment(*k, gone), expected(plus(urls, {"PLIX_ALLOW_IR_DECLARED_ADAPTERS=1"})));

  EXPECT_EQ(base::current_environment(), daemon_before);
  EXPECT_TRUE(log.has("debug plix cron: set PLIX_HOST_ADAPTER_ALLOWLIST for subprocess agent=" + online.to_string()));
  EXPECT_TRUE(
      log.has("trace scheduled plix: extension-tier env key resolved (values not logged) agent=dashboard "
              "key=LEADS_CSV"));
  EXPECT_TRUE(log.has("debug plix cron: injected credential env keys for subprocess (values not logged) agent=" +
                      gone.to_string() + " injected_env_key_count=0 keys=[] extension_resolved_keys=[]"));
  EXPECT_NE(log.text().find("injected_env_key_count=" + std::to_string(keys.size()) +
                            " keys=[OPENAI_API_KEY, "
                            "PLIX_WEB_MODEL"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("sk-plix-test"), std::string::npos);
}

TEST_F(PlixChildren, TheAgentPageDescribesTheAllowlistDecision) {
  auto k = boot();
  const std::string long_list = std::string(119, 'a') + ",";
  const std::string exact(93, 'b');
  const std::string wide = std::string(92, 'c') + "é" + "dd";  // byte 93 falls inside the é
  struct Case {
    types::AgentEntry entry;
    nlohmann::json want;
  };
  const char* none_summary =
      "No host-adapter allowlist env for scheduled PLIX (offline-style agent or metadata off). IR/graph limits still "
      "apply.";
  std::vector<Case> cases;
  cases.push_back({plix_entry("quiet", {{"plix_allow_ir_declared_adapters", false}}),
                   {{"source", "none"}, {"summary", none_summary}, {"plix_allow_ir_declared_adapters", "0"}}});
  cases.push_back(
      {plix_entry("online", {}, with_network()),
       {{"source", "default_online"},
        {"summary", "Default full host-adapter allowlist (agent has network, tools, shell, spawn, or XWP)."},
        {"adapter_count", 31},
        {"plix_allow_ir_declared_adapters", "1"}}});
  for (const std::string* list : {&long_list, &exact, &wide}) {
    const std::string preview = list == &exact  ? exact
                                : list == &wide ? std::string(92, 'c') + "…"
                                                : std::string(93, 'a') + "…";
    cases.push_back({plix_entry("custom" + std::to_string(cases.size()), {{"plix_host_adapter_allowlist", *list}}),
                     {{"source", "metadata"},
                      {"summary", "Custom list from manifest metadata: " + preview + "."},
                      {"allowlist", *list},
                      {"plix_allow_ir_declared_adapters", "1"}}});
  }
  for (auto& c : cases) {
    const std::string name = c.entry.name;
    const auto id = add(*k, std::move(c.entry));
    EXPECT_EQ(k->scheduled_plix_host_adapter_info(id), c.want) << name;
  }
  EXPECT_TRUE(k->scheduled_plix_host_adapter_info(types::AgentId::generate()).is_null());
}

}  // namespace
}  // namespace kestovan::kernel
