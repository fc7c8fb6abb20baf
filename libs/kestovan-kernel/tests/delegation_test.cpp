#include "kestovan/kernel/delegation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "kernel_fixture.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using runtime::DelegateStrategy;
using types::AgentEntry;
using types::AgentId;
using types::AgentManifest;
using types::Capability;

AgentEntry delegate_entry(std::string name, std::string description, std::vector<std::string> tags,
                          std::vector<std::string> tools = {}) {
  AgentManifest m;
  m.name = name;
  m.description = std::move(description);
  m.capabilities.tools = std::move(tools);
  auto e = AgentEntry::spawned(AgentId::generate(), std::move(name), std::move(m), types::SessionId::generate(),
                               std::nullopt, base::Timestamp::now());
  e.tags = std::move(tags);
  return e;
}

std::vector<std::string> entry_names(const std::vector<AgentEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(DelegateScore, KeywordsOfThreeBytesAndTagsScore) {
  const auto sql = delegate_entry("SQL-Tuner", "Tunes database queries", {"Databases", "perf"});
  struct Case {
    std::string task;
    std::vector<std::string> preferred;
    std::uint64_t score;
  };
  const Case cases[] = {
      {"a db is ok", {}, 0},                        // no word of three bytes
      {"a db is ok", {"databases"}, 10},            // tags still count, ASCII case ignored
      {"SQL", {}, 3},                               // name
      {"sql sql", {}, 6},                           // every occurrence
      {"queries", {}, 2},                           // description
      {"data", {}, 2 + 2},                          // the description and one tag hold it
      {"tune-query", {}, 3 + 2},                    // split at "-"; "query" is not in "queries"
      {"perf", {"perf", "perf", "other"}, 2 + 20},  // a preferred tag given twice counts twice
  };
  for (const auto& c : cases) EXPECT_EQ(delegate_combined_score(sql, c.task, c.preferred), c.score) << c.task;

  const auto multibyte = delegate_entry("日本-helper", "", {});
  EXPECT_EQ(delegate_combined_score(multibyte, "日", {}), 3u);  // one character, three bytes
  EXPECT_EQ(delegate_combined_score(multibyte, "éa", {}), 0u);  // three bytes, but "éa" is not in the name
}

TEST(DelegatePrefilter, LiteralToolListsNarrowOnlyWhenEveryRequirementIsATool) {
  auto reader = delegate_entry("reader", "", {}, {"file_read", "web_fetch"});
  auto star = delegate_entry("star", "", {}, {"*"});
  auto fetcher = delegate_entry("fetcher", "", {}, {"web_fetch"});
  auto blocked = delegate_entry("blocked", "", {}, {"web_fetch"});
  blocked.manifest.tool_blocklist = {"web_*"};
  auto restricted = delegate_entry("restricted", "", {}, {"web_fetch", "file_read"});
  restricted.manifest.tool_allowlist = {"web_fetch"};  // taken as written: no default tools join it
  const std::vector<AgentEntry> all = {reader, star, fetcher, blocked, restricted};
  struct Case {
    std::vector<Capability> required;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{}, entry_names(all)},
      {{Capability::ToolInvoke("web_fetch")}, {"reader", "fetcher", "restricted"}},
      {{Capability::ToolInvoke("web_fetch"), Capability::ToolInvoke("file_read")}, {"reader"}},
      {{Capability::ToolInvoke("web_fetch"), Capability::ToolInvoke("nobody_lists_this")},
       {"reader", "fetcher", "restricted"}},
      {{Capability::ToolInvoke("nobody_lists_this")}, entry_names(all)},
      {{Capability::ToolInvoke("web_fetch"), Capability::AgentSpawn()}, entry_names(all)},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_names(prefilter_entries_for_capabilities(all, c.required)), c.kept);

  EXPECT_TRUE(agent_entry_satisfies_required_caps(star, {Capability::ToolInvoke("anything")}));
  EXPECT_FALSE(agent_entry_satisfies_required_caps(fetcher, {Capability::ToolInvoke("file_read")}));
  EXPECT_TRUE(agent_entry_satisfies_required_caps(fetcher, {}));
}

class Delegation : public testing::KernelTest {
 protected:
  // A kernel without the default assistant, so each test sees only its own agents.
  std::shared_ptr<DuskwellKernel> boot_empty(types::KernelConfig config) {
    auto k = boot(std::move(config));
    for (const auto& e : k->registry().list()) EXPECT_TRUE(k->kill_agent(e.id).has_value());
    return k;
  }
  std::shared_ptr<DuskwellKernel> boot_empty() { return boot_empty(base_config()); }

  AgentId spawn(DuskwellKernel& k, std::string name, std::vector<std::string> tags,
                std::function<void(AgentManifest&)> tweak = {}) {
    AgentManifest m;
    m.name = std::move(name);
    m.tags = std::move(tags);
    m.capabilities.tools = {"web_fetch"};
    if (tweak) tweak(m);
    return k.spawn_agent_with_parent(std::move(m), std::nullopt).value();
  }

  // Runs the selection on this thread, so the Random strategy draws from this thread's
  // generator.
  std::expected<AgentId, std::string> select(DuskwellKernel& k, std::string task, DelegateStrategy strategy,
                                             types::DelegateSelectionOptions options = no_semantics(),
                                             std::vector<std::string> tags = {}) {
    asio::io_context io;
    auto handle = k.kernel_handle();  // the coroutine runs on the handle: it must outlive it
    auto f = kestovan::test::spawn_future(io,
        handle->select_agent_for_task(std::move(task), {Capability::ToolInvoke("web_fetch")},
                                                          std::move(tags), strategy, std::move(options)));
    io.run();
    return f.get();
  }
  static types::DelegateSelectionOptions no_semantics() {
    types::DelegateSelectionOptions o;
    o.semantic_ranking = false;
    return o;
  }
  static void set_inflight(DuskwellKernel& k, const AgentId& id, std::uint32_t n) {
    k.turn_state().agent_turn_inflight.insert_or_assign(id, n);
  }
};

TEST_F(Delegation, StrategiesChooseAmongTheRankedCandidates) {
  auto k = boot_empty();
  const auto best = spawn(*k, "research-best", {"research"});
  const auto mid = spawn(*k, "research-mid", {});
  const auto low = spawn(*k, "other", {});
  spawn(*k, "no-tool", {"research"}, [](AgentManifest& m) { m.capabilities.tools = {"file_read"}; });

  EXPECT_EQ(select(*k, "research", DelegateStrategy::BestMatch, no_semantics(), {"research"}).value(), best);

  // Round robin walks the sorted list from the kernel's shared position.
  const std::vector<AgentId> sorted = {best, mid, low};
  const std::uint64_t v = k->next_delegate_round_robin() + 1;
  for (std::uint64_t i = 0; i < 4; ++i)
    EXPECT_EQ(select(*k, "research", DelegateStrategy::RoundRobin, no_semantics(), {"research"}).value(),
              sorted[(v + i) % 3]);

  // Least busy: the fewest turns in flight, then the longest idle.
  set_inflight(*k, best, 2);
  set_inflight(*k, mid, 1);
  EXPECT_EQ(select(*k, "research", DelegateStrategy::LeastBusy).value(), low);
  set_inflight(*k, low, 1);
  k->registry().touch(low);
  EXPECT_EQ(select(*k, "research", DelegateStrategy::LeastBusy).value(), mid);

  // Random: reproducible under one seed, and every candidate drawn in time.
  auto draws = [&](std::uint64_t seed) {
    seed_delegate_random(seed);
    std::vector<AgentId> out;
    for (int i = 0; i < 40; ++i) out.push_back(select(*k, "x", DelegateStrategy::Random).value());
    return out;
  };
  const auto a = draws(7);
  EXPECT_EQ(a, draws(7));
  EXPECT_EQ(std::set<AgentId>(a.begin(), a.end()), std::set<AgentId>(sorted.begin(), sorted.end()));
}

TEST_F(Delegation, CostEfficientPrefersTheCheapestModel) {
  auto k = boot_empty();
  struct Priced {
    std::string provider, model;
    double price = 0;
  };
  auto [cheap, dear] = k->with_model_catalog([](const runtime::llm::ModelCatalog& catalog) {
    Priced lo{"", "", 1e9}, hi{"", "", 0};
    for (const auto& m : catalog.models()) {
      const double p = m.input_cost_per_m + m.output_cost_per_m;
      if (p > 0 && p < 1.0 && p < lo.price) lo = {m.provider, m.id, p};
      if (p > 1.0 && p > hi.price) hi = {m.provider, m.id, p};
    }
    return std::make_pair(lo, hi);
  });
  ASSERT_FALSE(cheap.model.empty());
  ASSERT_FALSE(dear.model.empty());
  auto on = [](const Priced& p) {
    return [p](AgentManifest& m) {
      m.model.provider = p.provider;
      m.model.model = p.model;
    };
  };
  const auto expensive = spawn(*k, "research-expensive", {"research"}, on(dear));
  const auto unpriced = spawn(*k, "research-unpriced", {}, on({"no-such-provider", "mystery", 0}));
  EXPECT_EQ(select(*k, "research", DelegateStrategy::CostEfficient).value(), unpriced);  // 1.0 beats the dear one
  const auto thrifty = spawn(*k, "thrifty", {}, on(cheap));
  EXPECT_EQ(select(*k, "research", DelegateStrategy::CostEfficient).value(), thrifty);
  EXPECT_EQ(select(*k, "research", DelegateStrategy::BestMatch).value(), expensive);
}

TEST_F(Delegation, SuspendedAgentsAreNeverChosenAndTheChosenOneRuns) {
  auto k = boot_empty();
  const auto best = spawn(*k, "research-lead", {"research"});
  const auto crashed = spawn(*k, "research-b", {});
  ASSERT_TRUE(k->registry().set_state(best, types::AgentState::Suspended));
  ASSERT_TRUE(k->registry().set_state(crashed, types::AgentState::Crashed));
  EXPECT_EQ(select(*k, "research", DelegateStrategy::BestMatch).value(), crashed);
  EXPECT_EQ(k->registry().get(crashed)->state, types::AgentState::Running);
  EXPECT_EQ(k->registry().get(best)->state, types::AgentState::Suspended);

  ASSERT_TRUE(k->registry().set_state(crashed, types::AgentState::Terminated));
  EXPECT_EQ(select(*k, "research", DelegateStrategy::BestMatch).error(),
            "No agents found matching required capabilities");
}

TEST_F(Delegation, AWorkerIsSpawnedFromThePoolOnlyWhenEveryCandidateIsBusy) {
  std::ofstream(home.data_home() / "worker.toml")
      << "name = \"pool-worker\"\n[capabilities]\ntools = [\"web_fetch\"]\n";
  auto config = base_config();
  config.agent_pools = {{"spare", "worker.toml", 2}};
  auto k = boot_empty(config);
  auto options = no_semantics();
  options.auto_spawn_pool = "spare";
  options.auto_spawn_threshold = 0;

  EXPECT_EQ(select(*k, "pool-worker", DelegateStrategy::BestMatch, options).error(),
            "No agents found matching required capabilities");
  EXPECT_EQ(k->list_agent_pools()[0]["running"], 0);  // nothing to compare with: no spawn either

  const auto busy = spawn(*k, "busy", {});
  EXPECT_EQ(select(*k, "pool-worker", DelegateStrategy::BestMatch, options).value(),
            busy);  // absent from the map: idle
  EXPECT_EQ(k->list_agent_pools()[0]["running"], 0);

  set_inflight(*k, busy, 1);
  options.auto_spawn_threshold = 1;
  const auto chosen = select(*k, "pool-worker", DelegateStrategy::BestMatch, options).value();
  EXPECT_EQ(k->registry().get(chosen)->name, "pool-worker");  // the new worker scores on its name
  EXPECT_EQ(k->list_agent_pools()[0]["running"], 1);

  options.auto_spawn_pool = "no-such-pool";  // a failed spawn leaves the busy candidates
  set_inflight(*k, chosen, 3);
  EXPECT_EQ(select(*k, "busy", DelegateStrategy::BestMatch, options).value(), busy);
}

TEST_F(Delegation, SemanticSimilarityAddsToTheKeywordScore) {
  test::HttpTestServer server;
  set_env("TEST_EMBED_KEY", "embed-secret");
  auto config = base_config();
  config.memory.embedding_provider = "openai";
  config.memory.embedding_api_key_env = "TEST_EMBED_KEY";
  config.provider_urls["openai"] = server.base_url();
  auto k = boot_empty(config);
  const auto tagged = spawn(*k, "tagged", {"research"});
  const auto similar = spawn(*k, "similar", {});
  // Task, then the candidates in registry order; the listing order is the registry's.
  std::vector<std::string> order;
  for (const auto& e : k->registry().list()) order.push_back(e.name);
  auto row = [](std::size_t index, std::vector<double> v) {
    nlohmann::json r = nlohmann::json::object();
    r["index"] = index;
    r["embedding"] = std::move(v);
    return r;
  };
  nlohmann::json data = nlohmann::json::array();
  data.push_back(row(0, {1.0, 0.0}));
  // cos = 0.25 for the similar one, -1 for the other.
  for (std::size_t i = 0; i < order.size(); ++i)
    data.push_back(row(
        i + 1, order[i] == "similar" ? std::vector<double>{0.25, 0.9682458365518543} : std::vector<double>{-1.0, 0.0}));
  server.enqueue("POST", "/v1/embeddings", test::ScriptedResponse::json(200, nlohmann::json{{"data", data}}.dump()));

  types::DelegateSelectionOptions semantic;
  EXPECT_EQ(select(*k, "find", DelegateStrategy::BestMatch, semantic, {"research"}).value(), similar);
  EXPECT_EQ(select(*k, "find", DelegateStrategy::BestMatch, no_semantics(), {"research"}).value(), tagged);
  const auto body = nlohmann::json::parse(server.requests().front().body);
  EXPECT_EQ(body["input"][0], "find");
  EXPECT_EQ(body["input"][1], order[0] + " \nTags: " + (order[0] == "tagged" ? "research" : "") + "\nTools: web_fetch");

  server.handle("POST", "/v1/embeddings",
                [](const test::RecordedRequest&) { return test::ScriptedResponse::json(500, R"({"error":"down"})"); });
  EXPECT_EQ(select(*k, "find", DelegateStrategy::BestMatch, semantic, {"research"}).value(), tagged);
}

TEST_F(Delegation, FindByCapabilitiesListsEveryHolderRankedByPreferredTags) {
  auto k = boot_empty();
  const auto plain = spawn(*k, "plain", {});
  const auto tagged = spawn(*k, "tagged", {"Research", "web"});
  const auto gone = spawn(*k, "gone", {"research"});
  spawn(*k, "other-tool", {"research"}, [](AgentManifest& m) { m.capabilities.tools = {"file_read"}; });
  ASSERT_TRUE(k->registry().set_state(gone, types::AgentState::Terminated));
  auto h = k->kernel_handle();
  auto found = h->find_by_capabilities({Capability::ToolInvoke("web_fetch")}, {"research", "WEB"}, {});
  std::vector<std::string> got;
  for (const auto& info : found) got.push_back(info.name);
  EXPECT_EQ(got, (std::vector<std::string>{"tagged", "gone", "plain"}));
  EXPECT_EQ(found[1].state, "Terminated");
  EXPECT_EQ(found[0].tools, std::vector<std::string>{"web_fetch"});
  EXPECT_EQ(h->find_by_capabilities({Capability::ToolInvoke("web_fetch")}, {}, {tagged, gone}).front().id,
            plain.to_string());
}

}  // namespace
}  // namespace kestovan::kernel
