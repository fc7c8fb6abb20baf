#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kernel_fixture.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/types/manifest_signing.hpp"
#include "support/manifest_signer.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using testing::KernelTest;

using test::ManifestSigner;

const std::string kManifest = "name = \"signed-helper\"\ndescription = \"from the store\"\n";

TEST_F(KernelTest, SignedManifestsHandBackTheirTextOnlyWhenHashAndSignatureHold) {
  auto k = boot();
  ManifestSigner signer;
  auto genuine = signer.document(kManifest);
  genuine["issued_by_store"] = "v2";  // keys the document does not define are ignored
  EXPECT_EQ(k->verify_signed_manifest(genuine.dump()).value(), kManifest);

  const std::string prefix = "Configuration error: Manifest signature verification failed: ";
  auto tampered = signer.document(kManifest);
  tampered["manifest"] = kManifest + " ";
  auto over_bytes = signer.document(kManifest);
  over_bytes["signature"] = signer.sign(kManifest);
  auto short_key = signer.document(kManifest);
  short_key["signer_public_key"].erase(0);
  short_key["signature"] = std::vector<int>(3, 0);  // the key length is checked first
  struct Case {
    std::string text;
    std::string error_start;
  };
  const Case cases[] = {
      {tampered.dump(), prefix + "content hash mismatch: expected " + types::hash_manifest(kManifest) +
                            " but manifest hashes to " + types::hash_manifest(kManifest + " ")},
      {over_bytes.dump(), prefix + "signature verification failed: "},
      {short_key.dump(), prefix + "invalid public key length (expected 32 bytes)"},
      {"{\"manifest\": 3", "Configuration error: Invalid signed manifest JSON: "},
      {R"({"manifest": "x"})", "Configuration error: Invalid signed manifest JSON: missing field `content_hash`"},
  };
  for (const auto& c : cases) {
    auto r = k->verify_signed_manifest(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error_start)) << r.error().to_string();
  }
}

TEST_F(KernelTest, MissionAutoEnablePersistsEverywhereOnceAndWritesAgentTomlWhole) {
  auto k = boot();
  types::AgentManifest m;
  m.name = "planner";
  m.metadata["plix_tool_surface"] = "old";
  const auto id = k->spawn_agent_with_parent(m, std::nullopt).value();
  const fs::path toml = home.data_home() / "agents" / "planner" / "agent.toml";
  ASSERT_FALSE(fs::exists(toml.parent_path()));

  EXPECT_EQ(k->auto_enable_mission_for_agent(id).value(), true);
  const nlohmann::json surface = {{"patch_profile", "MISSION_FLOOR"}};
  const auto entry = k->registry().get(id).value();
  EXPECT_TRUE(entry.manifest.mission.enabled);
  EXPECT_EQ(entry.manifest.metadata.at("plix_tool_surface"), surface);
  const auto rows = k->memory()->structured().load_all_agents().value();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const types::AgentEntry& e) { return e.id == id; });
  ASSERT_NE(row, rows.end());
  EXPECT_TRUE(row->manifest.mission.enabled);
  auto on_disk = base::from_toml<types::AgentManifest>(base::read_file(toml).value());
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_TRUE(on_disk->mission.enabled);
  EXPECT_EQ(on_disk->metadata.at("plix_tool_surface"), surface);
  for (const auto& f : fs::directory_iterator(toml.parent_path())) EXPECT_EQ(f.path().filename(), "agent.toml");

  // Already on: nothing is written again.
  std::ofstream(toml) << "# edited by hand\n";
  EXPECT_EQ(k->auto_enable_mission_for_agent(id).value(), false);
  EXPECT_EQ(base::read_file(toml).value(), "# edited by hand\n");

  const auto ghost = types::AgentId::generate();
  EXPECT_EQ(k->auto_enable_mission_for_agent(ghost).error().to_string(), "Agent not found: " + ghost.to_string());

  auto h = k->kernel_handle();
  EXPECT_TRUE(h->mission_substrate_enabled("planner"));
  EXPECT_TRUE(h->mission_substrate_enabled(id.to_string()));
  EXPECT_FALSE(h->mission_substrate_enabled("nobody"));
  EXPECT_FALSE(h->mission_substrate_enabled(ghost.to_string()));
}

TEST_F(KernelTest, AgentTomlPathsStayInsideTheAgentsFolder) {
  auto k = boot();
  EXPECT_EQ(k->agent_toml_path("coder").value(), home.data_home() / "agents" / "coder" / "agent.toml");
  for (std::string_view bad : {"", ".", "..", "../etc", "a/b", "/abs"}) {
    auto r = k->agent_toml_path(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid input: Agent name must be a single plain path component"));
  }
}

}  // namespace
}  // namespace kestovan::kernel
