#include <gtest/gtest.h>

#include <fstream>

#include "kestovan/base/file.hpp"
#include "kestovan/extensions/integration.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::extensions {
namespace {

IntegrationTemplate custom_http(std::string id) {
  IntegrationTemplate t;
  t.id = std::move(id);
  t.name = "Tracker";
  t.tags = {"custom"};
  t.transport.kind = McpTransportTemplate::Kind::Http;
  t.transport.url = "http://127.0.0.1:8080/mcp";
  t.required_env = {{"TRACKER_TOKEN", "Token", "help", std::nullopt, true}, {"TRACKER_ORG", "Org", "", {}, false}};
  t.headers = {"X-Trace: 1"};
  t.timeout_secs = 45;
  return t;
}

TEST(IntegrationRegistry, InstallsRoundTripThroughTheFileAndYieldServerEntries) {
  test::TempDir home;
  {
    IntegrationRegistry r(home.path());
    EXPECT_EQ(r.load_bundled(), bundled_templates().size());
    ASSERT_EQ(r.load_installed().value(), 0u);
    ASSERT_TRUE(r.add_custom_template(custom_http("tracker")));
    ASSERT_TRUE(r.install({"tracker", base::Timestamp::now(), true, std::nullopt, {{"TRACKER_ORG", "acme"}}}));
    ASSERT_TRUE(r.install(
        {"filesystem", base::Timestamp::now(), true, std::nullopt, {{"allowed_paths", " /srv/a , /srv/b,"}}}));
    ASSERT_TRUE(r.install({"github", base::Timestamp::now(), false, std::nullopt, {}}));
    EXPECT_EQ(r.install({"github", base::Timestamp::now(), true, std::nullopt, {}}).error().to_string(),
              "Integration already installed: github");
    EXPECT_EQ(r.install({"nope", base::Timestamp::now(), true, std::nullopt, {}}).error().to_string(),
              "Integration not found: nope");
  }
  IntegrationRegistry r(home.path());
  r.load_bundled();
  ASSERT_EQ(r.load_installed().value(), 3u);
  EXPECT_EQ(r.get_template("tracker"), custom_http("tracker"));
  auto entries = r.mcp_server_entries();  // github is disabled
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "filesystem");
  const auto& fs_args = std::get<types::McpStdioTransport>(entries[0].transport).args;
  ASSERT_GE(fs_args.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(fs_args.end() - 2, fs_args.end()), (std::vector<std::string>{"/srv/a", "/srv/b"}));
  EXPECT_EQ(entries[1].name, "tracker");
  EXPECT_EQ(std::get<types::McpHttpTransport>(entries[1].transport).url, "http://127.0.0.1:8080/mcp");
  EXPECT_EQ(entries[1].env, (std::vector<std::string>{"TRACKER_TOKEN", "TRACKER_ORG"}));
  EXPECT_EQ(entries[1].config_env, (std::map<std::string, std::string>{{"TRACKER_ORG", "acme"}}));
  EXPECT_EQ(entries[1].timeout_secs, 45u);

  ASSERT_TRUE(r.uninstall("tracker"));
  EXPECT_FALSE(r.get_template("tracker"));  // a custom template goes with its install
  ASSERT_TRUE(r.uninstall("github"));
  EXPECT_TRUE(r.get_template("github"));
  EXPECT_EQ(r.uninstall("github").error().to_string(), "Integration not installed: github");
  IntegrationRegistry reread(home.path());
  EXPECT_EQ(reread.load_installed().value(), 1u);
}

TEST(IntegrationRegistry, ABrokenFileIsRefusedAndTheRegistryKeepsWhatItHad) {
  test::TempDir home;
  IntegrationRegistry r(home.path());
  r.load_bundled();
  ASSERT_TRUE(r.install({"memory", base::Timestamp::now(), true, std::nullopt, {}}));
  const std::string good = base::read_file(r.file_path()).value();
  struct Case {
    const char* text;
    const char* starts;
  } cases[] = {
      {"installed = [ {", "TOML parse error: "},
      {"[[custom]]\nid = \"x\"\n", "TOML parse error: missing field `transport`"},
      {"[[custom]]\nid = \"x\"\n[custom.transport]\ncommand = \"a\"\n", "TOML parse error: missing field `type`"},
      {"[[custom]]\nid = \"x\"\n[custom.transport]\ntype = \"HTTP\"\nurl = \"u\"\n",
       "TOML parse error: unknown variant `HTTP`, expected one of `stdio`, `sse`, `http`"},
      {"[[custom]]\nid = \"x\"\n[custom.transport]\ntype = \"sse\"\n", "TOML parse error: missing field `url`"},
      {"[[installed]]\nid = \"memory\"\ninstalled_at = \"yesterday\"\n", "TOML parse error: invalid `installed_at`"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::write_file_atomic(r.file_path(), c.text));
    auto n = r.load_installed();
    ASSERT_FALSE(n) << c.text;
    EXPECT_TRUE(n.error().to_string().starts_with(c.starts)) << n.error().to_string();
    EXPECT_TRUE(r.is_installed("memory"));
  }
  // A stdio table without args reads as none and is written back with an empty list.
  ASSERT_TRUE(base::write_file_atomic(
      r.file_path(), "[[custom]]\nid = \"bare\"\n[custom.transport]\ntype = \"stdio\"\ncommand = \"srv\"\n"));
  ASSERT_TRUE(r.load_installed());
  EXPECT_TRUE(r.get_template("bare")->transport.args.empty());
  ASSERT_TRUE(r.install({"bare", base::Timestamp::now(), true, std::nullopt, {}}));
  EXPECT_NE(base::read_file(r.file_path()).value().find("args = []"), std::string::npos);
}

TEST(IntegrationCatalogue, BuiltInTemplatesPinTheirPackages) {
  for (const auto& t : bundled_templates()) {
    ASSERT_EQ(t.transport.kind, McpTransportTemplate::Kind::Stdio) << t.id;
    const std::string& package = t.transport.args.back();
    if (t.transport.command == "npx")
      EXPECT_NE(package.find('@', 1), std::string::npos) << t.id << ": " << package;
    else
      EXPECT_NE(package.find("=="), std::string::npos) << t.id << ": " << package;
  }
  EXPECT_EQ(category_display("ai"), "AI & Search");
}

}  // namespace
}  // namespace kestovan::extensions
