// The document tools in an agent's workspace through the real daemon: the model builds a
// workbook with spreadsheet_build, reads it back with document_extract, and both answers
// reach the model and the session.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

using Json = nlohmann::json;

// The tool results the model was shown in its last call, in order.
std::vector<std::string> document_tool_results(const Json& body) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool" && m["content"].is_string()) out.push_back(m["content"].get<std::string>());
  return out;
}

TEST(DocumentToolsDaemon, AnAgentBuildsAWorkbookAndReadsItBack) {
  test::FakeProvider provider;
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::filesystem::path ws = d.root.path() / "docs-ws";
  std::filesystem::create_directories(ws);
  const std::string toml = "name = \"clerk\"\nworkspace = \"" + ws.string() +
                           "\"\n[capabilities]\ntools = [\"spreadsheet_build\", \"document_extract\"]\n";
  auto made = d.send("POST", "/api/agents", Json{{"manifest_toml", toml}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body << d.daemon->log();
  const std::string agent = Json::parse(made.body)["agent_id"];

  const Json rows = Json::array({Json::array({"item", "amount"}), Json::array({"pens", 3}),
                                 Json::array({"link", "=HYPERLINK(\"http://x.test\")"})});
  const Json sheets = Json::array({{{"name", "Totals"}, {"rows", rows}}});
  provider.push(test::FakeReply::tool_call("spreadsheet_build", {{"path", "out/totals.xlsx"}, {"sheets", sheets}}));
  provider.push(test::FakeReply::tool_call("document_extract", {{"path", "out/totals.xlsx"}}, "call_2"));
  provider.push(test::FakeReply::text("The workbook holds one sheet."));

  auto reply = d.send("POST", "/api/agents/" + agent + "/message",
                      R"({"message":"write the totals workbook, then read it back and tell me what it holds"})");
  ASSERT_EQ(reply.status, 200u) << reply.body << d.daemon->log();
  EXPECT_EQ(Json::parse(reply.body)["response"], "The workbook holds one sheet.") << reply.body;
  EXPECT_TRUE(std::filesystem::is_regular_file(ws / "out/totals.xlsx"));

  ASSERT_EQ(provider.model_calls().size(), 3u);
  const auto results = document_tool_results(provider.body(2));
  ASSERT_EQ(results.size(), 2u) << provider.body(2).dump();
  const std::string shown_path = std::filesystem::canonical(ws).string() + "/out/totals.xlsx";
  EXPECT_EQ(results[0], "Wrote spreadsheet to " + shown_path +
                            "\nFormulas that reach outside the workbook were written as text, not as formulas: "
                            "Totals!B3");
  EXPECT_EQ(results[1], "document_extract: " + shown_path +
                            "\n---\nFormat: spreadsheet (1 sheet(s) total; showing up to 8).\n"
                            "Note: extracted values are usually cached results; original Excel formulas may not "
                            "appear.\n\n\n## Sheet: Totals\nitem\tamount\npens\t3\nlink\t=HYPERLINK(\"http://x.test\")\n\n");

  auto session = d.get("/api/agents/" + agent + "/session");
  ASSERT_EQ(session.status, 200u) << session.body;
  EXPECT_NE(session.body.find("## Sheet: Totals"), std::string::npos) << session.body;
}

}  // namespace
}  // namespace kestovan::e2e
