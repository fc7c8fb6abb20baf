#include "kestovan/runtime/tools/script_run/script_detect.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tools/file_fixture.hpp"

namespace kestovan::runtime::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json detect(const fs::path& ws, json input = json::object()) {
  auto r = testing::run_tool(tool_script_detect(input, ws));
  EXPECT_TRUE(r) << r.error();
  return r ? json::parse(*r) : json();
}

TEST(ScriptDetect, RanksPackageScriptsAndFiles) {
  kestovan::test::TempDir tmp;
  const fs::path ws = tmp / "build" / "ws";  // the workspace itself sits in a folder named build
  testing::put_file(ws / "package.json",
                    R"({"scripts": {"dev": "vite", "gateway": "node gateway.js", "build": "tsc", "odd": 3}})");
  testing::put_file(ws / "server.py", "x");
  testing::put_file(ws / "scripts/tool.sh", "x");
  testing::put_file(ws / "node_modules/pkg/server.js", "x");
  testing::put_file(ws / "dist/main.js", "x");
  fs::path deep = ws;
  for (int i = 0; i < 7; ++i) deep /= "d";
  testing::put_file(deep / "deep8.py", "x");
  testing::put_file(deep / "d" / "deep9.py", "x");

  EXPECT_EQ(testing::run_tool(tool_script_detect(json::object(), std::nullopt)),
            std::unexpected(std::string("script_detect: workspace_root is required")));
  const std::string text = *testing::run_tool(tool_script_detect(json{{"query", "  DEV "}}, ws));
  EXPECT_TRUE(text.starts_with("{\"next_step_hint\":"));
  json j = json::parse(text);
  EXPECT_EQ(j["query"], "DEV");
  std::vector<std::string> order;
  for (const auto& r : j["results"]) order.push_back(r.contains("path") ? r["path"] : r["name"]);
  EXPECT_EQ(order,
            (std::vector<std::string>{"dev", "gateway", "server.py", "d/d/d/d/d/d/d/deep8.py", "scripts/tool.sh"}));
  EXPECT_EQ(j["results"][0], (json{{"command", "vite"},
                                   {"kind", "package_script"},
                                   {"name", "dev"},
                                   {"reason", "common start script, matches query"},
                                   {"score", 85}}));
  EXPECT_EQ(j["results"][1]["reason"], "common start script, mentions gateway");
  EXPECT_EQ(j["results"][2], (json{{"kind", "file"},
                                   {"language_hint", "python"},
                                   {"path", "server.py"},
                                   {"reason", "filename contains 'server', python entrypoint"},
                                   {"score", 50}}));
  // Skipped folders are not walked: their files neither appear nor count.
  const std::size_t walked = j["scanned_entries"];
  // The root, package.json, server.py, scripts/ and its file, node_modules/ and dist/ unopened,
  // seven d/ folders, deep8.py and the eighth d/ at the depth limit.
  EXPECT_EQ(walked, 16u);
  EXPECT_EQ(detect(ws, json{{"max_results", 0}})["results"].size(), 0u);
  EXPECT_EQ(detect(ws, json{{"max_results", "1"}})["results"].size(), 5u);
  EXPECT_EQ(detect(ws, json{{"max_results", 2}})["results"].size(), 2u);
  EXPECT_EQ(detect(tmp / "missing")["scanned_entries"], 0);
}

TEST(ScriptDetect, EqualScoresPutFilesFirstAndTheWalkStopsAt8000) {
  kestovan::test::TempDir tmp;
  const fs::path ws = tmp.path();
  // A file scoring 45 ("gateway" 40 + "index" 5, .mts base 0) ties with the "dev" script.
  testing::put_file(ws / "package.json", R"({"scripts": {"dev": "x"}})");
  testing::put_file(ws / "gateway-index.mts", "x");
  json j = detect(ws);
  EXPECT_EQ(j["results"][0]["kind"], "file");
  EXPECT_EQ(j["results"][1]["kind"], "package_script");
  for (int i = 0; i < 8100; ++i) testing::put_file(ws / "many" / ("f" + std::to_string(i) + ".txt"), "");
  EXPECT_EQ(detect(ws)["scanned_entries"], kScriptDetectMaxEntries);
}

}  // namespace
}  // namespace kestovan::runtime::tools
