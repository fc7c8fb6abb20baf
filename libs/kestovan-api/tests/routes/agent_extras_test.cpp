// The identity-file routes on a real temp workspace (links in and out of it), the host
// resources of a published sample, and the session routes' developer block.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api_fixture.hpp"
#include "kestovan/base/file.hpp"
#include "routes/agent_identity_files.hpp"
#include "routes/inference_session_dev.hpp"

namespace kestovan::api::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class AgentExtras : public ApiTest {
 protected:
  fs::path workspace = home.home() / "ws";
  fs::path outside = home.home() / "outside.md";
  types::AgentId agent;

  void SetUp() override {
    fs::create_directories(workspace);
    std::ofstream(outside) << "secret";
    agent = add_agent_with_workspace("scribe", workspace);
    start();
  }
  types::AgentId add_agent_with_workspace(std::string name, std::optional<fs::path> ws) {
    types::AgentManifest m;
    m.name = name;
    m.workspace = std::move(ws);
    auto id = types::AgentId::generate();
    auto entry = types::AgentEntry::spawned(id, name, std::move(m), types::SessionId::generate(), std::nullopt,
                                            base::Timestamp::now());
    EXPECT_TRUE(kernel->registry().register_agent(std::move(entry)));
    return id;
  }
  std::string files(const types::AgentId& id) { return "/api/agents/" + id.to_string() + "/files"; }
  ClientResponse put(std::string target, const Json& body) {
    HttpClient c("127.0.0.1", port());
    return c.send({"PUT", std::move(target), {{"content-type", "application/json"}}, body.dump()});
  }
  ClientResponse put_file(std::string name, std::string content) {
    return put(files(agent) + "/" + name, Json{{"content", std::move(content)}});
  }
};

TEST_F(AgentExtras, ListingHasEveryWhitelistedNameInOrder) {
  std::ofstream(workspace / "USER.md") << "hello";
  fs::create_directory(workspace / "TOOLS.md");
  fs::create_symlink(outside, workspace / "SOUL.md");
  auto r = get(port(), files(agent));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = r.json()["files"];
  ASSERT_EQ(list.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(list[i]["name"], routes::identity_file_names()[i]);
  EXPECT_EQ(list[0], (Json{{"exists", true}, {"name", "SOUL.md"}, {"size_bytes", 6}}));  // the link's target
  EXPECT_EQ(list[2], (Json{{"exists", true}, {"name", "USER.md"}, {"size_bytes", 5}}));
  EXPECT_TRUE(list[3]["exists"]);  // a directory counts
  EXPECT_EQ(list[1], (Json{{"exists", false}, {"name", "IDENTITY.md"}, {"size_bytes", 0}}));

  fs::remove_all(workspace);  // a workspace that is gone lists nothing, without an error
  const Json gone = get(port(), files(agent)).json();
  for (const auto& f : gone["files"]) EXPECT_FALSE(f["exists"]);
}

TEST_F(AgentExtras, WriteThenReadAndTheSizeLimit) {
  auto w = put_file("MEMORY.md", "caf\xC3\xA9\n");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.json(), (Json{{"name", "MEMORY.md"}, {"size_bytes", 6}, {"status", "ok"}}));
  auto r = get(port(), files(agent) + "/MEMORY.md");
  EXPECT_EQ(r.json(), (Json{{"content", "caf\xC3\xA9\n"}, {"name", "MEMORY.md"}, {"size_bytes", 6}}));
  for (const auto& e : fs::directory_iterator(workspace)) EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));

  EXPECT_EQ(put_file("AGENTS.md", std::string(32768, 'a')).status, 200);
  std::string over;
  for (int i = 0; i < 10923; ++i) over += "\xE2\x82\xAC";  // 32769 bytes in 10923 characters
  auto big = put_file("AGENTS.md", over);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.json()["detail"], "File content exceeds max size (32768 bytes).");
  // The limit comes before the agent lookup.
  EXPECT_EQ(put(files(types::AgentId::generate()) + "/AGENTS.md", Json{{"content", over}}).status, 413);
}

TEST_F(AgentExtras, RefusalsInTheirOrder) {
  const auto unknown = types::AgentId::generate();
  const auto bare = add_agent_with_workspace("bare", std::nullopt);
  struct Case {
    std::string target;
    unsigned status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/agents/nope/files/passwd", 400, "Invalid agent ID"},
           {files(agent) + "/soul.md", 400, "File not allowed"},
           {files(agent) + "/..%2FSOUL.md", 400, "File not allowed"},
           {files(unknown) + "/notes.txt", 400, "File not allowed"},
           {files(unknown) + "/SOUL.md", 404, "Agent not found"},
           {files(unknown), 404, "Agent not found"},
           {files(bare), 404, "No workspace"},
           {files(agent) + "/HEARTBEAT.md", 404, "File not found"},
       }) {
    auto r = get(port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.target;
  }
  auto missing = get(port(), files(unknown));
  EXPECT_EQ(missing.json()["detail"], "No agent registered for id " + unknown.to_string() + ".");
  EXPECT_EQ(missing.json()["hint"], "Use GET /api/agents to list agents.");
  EXPECT_EQ(missing.json()["path"], "/api/agents/:id/files");
  // The body is read before anything else.
  EXPECT_EQ(put("/api/agents/nope/files/SOUL.md", Json{{"text", "x"}}).status, 422);

  std::ofstream(workspace / "BOOTSTRAP.md", std::ios::binary) << "\xFF\xFE";
  auto bad = get(port(), files(agent) + "/BOOTSTRAP.md");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.json()["detail"], "Could not read file contents.");
}

TEST_F(AgentExtras, LinksOutOfTheWorkspaceAreRefused) {
  fs::create_symlink(outside, workspace / "SOUL.md");
  auto r = get(port(), files(agent) + "/SOUL.md");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json()["error"], "Path traversal denied");
  EXPECT_EQ(put_file("SOUL.md", "overwritten").status, 403);
  EXPECT_EQ(*base::read_file(outside), "secret");

  // A link planted at the temporary name is replaced, never written through.
  fs::create_symlink(outside, workspace / ".USER.md.tmp");
  EXPECT_EQ(put_file("USER.md", "mine").status, 200);
  EXPECT_EQ(*base::read_file(outside), "secret");
  EXPECT_EQ(*base::read_file(workspace / "USER.md"), "mine");

  // A dangling link inside reads as missing and is replaced by a regular file on write.
  fs::create_symlink(workspace / "gone.md", workspace / "TOOLS.md");
  EXPECT_EQ(get(port(), files(agent) + "/TOOLS.md").status, 404);
  EXPECT_EQ(put_file("TOOLS.md", "t").status, 200);
  EXPECT_FALSE(fs::is_symlink(workspace / "TOOLS.md"));
  EXPECT_FALSE(fs::exists(workspace / "gone.md"));

  // A workspace reached through a link is still the agent's own.
  const auto linked = home.home() / "ws-link";
  fs::create_directory_symlink(workspace, linked);
  const auto via = add_agent_with_workspace("via-link", linked);
  EXPECT_EQ(get(port(), files(via) + "/USER.md").json()["content"], "mine");

  fs::remove_all(workspace);
  auto gone = put_file("USER.md", "x");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.json()["error"], "Workspace path error");
}

TEST_F(AgentExtras, HostResourcesFilterThePublishedSample) {
  const std::string key = agent.to_string();
  AgentHostResourcesSnapshot snap;
  snap.sampled_at_ms = 1'700'000'000'123;
  snap.memory_total_bytes = 16ull << 30;
  snap.logical_cpus = 8;
  for (std::uint32_t i = 0; i < 250; ++i)
    snap.processes.push_back({.pid = 1000 + i,
                              .parent_pid = i == 0 ? std::nullopt : std::optional<std::uint32_t>(1000),
                              .name = "worker",
                              .agent_id = key,
                              .attribution_source = "registered",
                              .is_registered_root = i == 0,
                              .cpu_percent = 1.5,
                              .memory_rss_bytes = 4096});
  snap.processes.insert(snap.processes.begin() + 3, AgentHostProcessSnapshot{.pid = 7, .name = "init"});
  snap.rollups.push_back({.agent_id = "someone-else", .agent_name = "x"});
  snap.rollups.push_back({.agent_id = key,
                          .agent_name = "scribe",
                          .cpu_percent = 12.5,
                          .memory_rss_bytes = 1 << 20,
                          .process_count = 250,
                          .resource_hot = true});
  server->state()->host_resources->publish(snap);

  std::string upper = key;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& form : {std::string("scribe"), "{" + upper + "}"}) {
    auto r = get(port(), "/api/agents/" + form + "/host-resources");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["agent_id"], key);
    ASSERT_EQ(j["processes"].size(), 200u);
    EXPECT_EQ(j["processes"][0], (Json{{"agent_id", key},
                                       {"attribution_source", "registered"},
                                       {"cpu_percent", 1.5},
                                       {"is_registered_root", true},
                                       {"memory_rss_bytes", 4096},
                                       {"name", "worker"},
                                       {"parent_pid", nullptr},
                                       {"pid", 1000}}));
    EXPECT_EQ(j["processes"][199]["pid"], 1199);
    EXPECT_EQ(j["rollup"]["agent_name"], "scribe");
    EXPECT_EQ(j["rollup"]["process_count"], 250);
    EXPECT_EQ(j["sampled_at_ms"], 1'700'000'000'123);
    EXPECT_EQ(j["logical_cpus"], 8);
    EXPECT_EQ(j["memory_total_bytes"], 16ull << 30);
    EXPECT_TRUE(j["snapshot_supported"]);
  }
  auto none = get(port(), "/api/agents/" + types::AgentId::generate().to_string() + "/host-resources").json();
  EXPECT_TRUE(none["processes"].empty());
  EXPECT_TRUE(none["rollup"].is_null());
  auto bad = get(port(), "/api/agents/nobody/host-resources");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json(), (Json{{"error", "Agent not found: nobody"}}));
}

TEST_F(AgentExtras, HostResourcesBeforeTheFirstSample) {
  auto j = get(port(), "/api/agents/scribe/host-resources").json();
  EXPECT_EQ(j, (Json{{"agent_id", agent.to_string()},
                     {"logical_cpus", 1},
                     {"memory_total_bytes", 0},
                     {"processes", Json::array()},
                     {"rollup", nullptr},
                     {"sampled_at_ms", 0},
                     {"snapshot_supported", true}}));
}

TEST(InferSessionDevBlock, RequestTestAndBlock) {
  for (auto [value, want] : std::vector<std::pair<std::string, bool>>{{"TRUE", true},
                                                                      {"Yes", true},
                                                                      {" 1 ", true},
                                                                      {"on", true},
                                                                      {"y", false},
                                                                      {"enable", false},
                                                                      {"0", false},
                                                                      {"2", false},
                                                                      {"", false}})
    EXPECT_EQ(routes::dev_infer_session_requested({{"dev_infer_session", value}}), want) << value;
  EXPECT_FALSE(routes::dev_infer_session_requested({{"other", "1"}}));

  memory::PersistedInferControlPlane plane;
  plane.infer_session_id = *base::Uuid::parse("A1B2C3D4-0000-4000-8000-000000000001");
  plane.infer_base_url = "http://127.0.0.1:8090/";
  EXPECT_EQ(routes::infer_control_plane_dev_json(plane),
            (Json{{"bundle_version", 0},
                  {"infer_base_url", "http://127.0.0.1:8090/"},
                  {"infer_session_id", "a1b2c3d4-0000-4000-8000-000000000001"},
                  {"infer_session_id_short", "a1b2c3d4\xE2\x80\xA6"}}));
}

}  // namespace
}  // namespace kestovan::api::test
