#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/document_tools.hpp"
#include "support/temp_dir.hpp"
#include "tools/document_tools/document_common.hpp"
#include "tools/document_tools/document_fixtures.hpp"
#include "tools/file_fixture.hpp"

namespace kestovan::runtime::tools::document_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tools::testing::run_tool;
using tools::testing::shown;

// Reads a workbook back with openpyxl: per sheet its name and each cell's type and value.
constexpr const char* kReadBack = R"PY(
import sys, json, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = []
for ws in wb.worksheets:
    cells = {}
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                cells[c.coordinate] = [c.data_type, c.value]
    out.append({'name': ws.title, 'cells': cells})
print(json.dumps(out))
)PY";

class SpreadsheetBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(ws_.path()); }

  ToolOutcome build(const std::string& path, json sheets) {
    return run_tool(tool_spreadsheet_build(json{{"path", path}, {"sheets", std::move(sheets)}}, root_));
  }
  json read_back(const std::string& name) {
    auto [status, out] = testing::run_python(kReadBack, {(root_ / name).string()});
    EXPECT_EQ(status, 0) << out;
    return status == 0 ? json::parse(out) : json();
  }
  // Nothing at all in the workspace: no workbook and no temporary sibling.
  bool workspace_empty() { return fs::is_empty(root_); }

  static json rows_of(std::size_t rows, std::size_t cols) {
    json r = json::array();
    for (std::size_t i = 0; i < rows; ++i) r.push_back(json(std::vector<int>(cols, 1)));
    return r;
  }

  test::TempDir ws_;
  fs::path root_;
};

TEST_F(SpreadsheetBuildTest, CellTypesFormulasAndGapsReadBack) {
  json sheets = json::array({
      {{"name", "Data"},
       {"rows",
        {{1, nullptr, "x"},
         {true, 2.5, "  =SUM(A1:A3) ", "=\"a|b\"&'My Sheet'!A1", "=SUM(Table1[Col])"},
         {"  hello  ", "   ", {1, 2}, {{"a", 1}}},
         {"=HYPERLINK(\"http://example.com\")", "=[Book.xlsx]Sheet1!A1", "=cmd|' /C calc'!A0",
          "=webservice(\"http://example.com\")", "='C:\\dir\\[b.xlsx]S'!A1"}}}},
      {{"rows", json::array()}},
  });
  EXPECT_EQ(shown(build("out/book.xlsx", sheets)),
            "ok: Wrote spreadsheet to " + (root_ / "out/book.xlsx").string() +
                "\nFormulas that reach outside the workbook were written as text, not as formulas: "
                "Data!A4, Data!B4, Data!C4, Data!D4, Data!E4");
  const json expected = json::parse(R"JS([
    {"name": "Data", "cells": {
      "A1": ["n", 1], "C1": ["s", "x"],
      "A2": ["b", true], "B2": ["n", 2.5], "C2": ["f", "=SUM(A1:A3)"], "D2": ["f", "=\"a|b\"&'My Sheet'!A1"],
      "E2": ["f", "=SUM(Table1[Col])"],
      "A3": ["s", "hello"], "C3": ["s", "[1,2]"], "D3": ["s", "{\"a\":1}"],
      "A4": ["s", "=HYPERLINK(\"http://example.com\")"], "B4": ["s", "=[Book.xlsx]Sheet1!A1"],
      "C4": ["s", "=cmd|' /C calc'!A0"], "D4": ["s", "=webservice(\"http://example.com\")"],
      "E4": ["s", "='C:\\dir\\[b.xlsx]S'!A1"]}},
    {"name": "Sheet1", "cells": {}}
  ])JS");
  EXPECT_EQ(read_back("out/book.xlsx"), expected);
}

TEST_F(SpreadsheetBuildTest, SheetNamesDefaultsAndRefusals) {
  ASSERT_TRUE(build("names.xlsx", json::array({{{"name", ""}, {"rows", json::array()}},
                                               {{"name", ""}, {"rows", json::array()}},
                                               {{"name", "Data"}, {"rows", json::array()}},
                                               {{"name", std::string(31, 'n')}, {"rows", json::array()}}})));
  const json names = read_back("names.xlsx");
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0]["name"], "Sheet1");
  EXPECT_EQ(names[1]["name"], "Sheet2");
  EXPECT_EQ(names[2]["name"], "Data");
  EXPECT_EQ(names[3]["name"], std::string(31, 'n'));
  fs::remove(root_ / "names.xlsx");

  for (std::string bad : {std::string(32, 'n'), std::string("a/b"), std::string("x[1]"), std::string("'quoted'"),
                          std::string("what?")}) {
    auto r = build("bad.xlsx", json::array({{{"name", bad}, {"rows", json::array()}}}));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("xlsx sheet name: ")) << r.error();
    EXPECT_TRUE(workspace_empty()) << bad;
  }
  // Repeated names are refused when saving, letter case aside, after every sheet's own checks.
  for (json sheets : {json::array({{{"rows", json::array()}}, {{"rows", json::array()}}}),
                      json::array({{{"name", "data"}, {"rows", {{1}}}}, {{"name", "DATA"}, {"rows", {{2}}}}})}) {
    auto r = build("twice.xlsx", sheets);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("xlsx save: ")) << r.error();
    EXPECT_TRUE(workspace_empty());
  }
  EXPECT_EQ(shown(build("twice.xlsx", json::array({{{"rows", json::array()}}, {{"rows", {{1}, 2}}}}))),
            "error: Each row must be an array of cell values");
}

TEST_F(SpreadsheetBuildTest, LimitsExactAndOneOver) {
  json sheets32 = json::array();
  for (int i = 0; i < 32; ++i) sheets32.push_back({{"name", "S" + std::to_string(i)}, {"rows", json::array()}});
  EXPECT_TRUE(build("s32.xlsx", sheets32));
  EXPECT_EQ(read_back("s32.xlsx").size(), 32u);
  json sheets33 = sheets32;
  sheets33.push_back({{"name", "S32"}, {"rows", json::array()}});
  // Refused before the path is looked at.
  EXPECT_EQ(shown(run_tool(tool_spreadsheet_build(json{{"path", "x.csv"}, {"sheets", sheets33}}, root_))),
            "error: Too many sheets (max 32)");

  EXPECT_TRUE(build("rows.xlsx", json::array({{{"rows", rows_of(10000, 1)}}})));
  EXPECT_EQ(read_back("rows.xlsx")[0]["cells"].size(), 10000u);
  EXPECT_TRUE(build("cols.xlsx", json::array({{{"rows", rows_of(1, 512)}}})));
  EXPECT_EQ(read_back("cols.xlsx")[0]["cells"].size(), 512u);
  EXPECT_TRUE(build("text.xlsx", json::array({{{"rows", {{std::string(32767, 't')}}}}})));
  for (auto& f : {"rows.xlsx", "cols.xlsx", "text.xlsx", "s32.xlsx"}) fs::remove(root_ / f);

  EXPECT_EQ(shown(build("over.xlsx", json::array({{{"rows", rows_of(10001, 1)}}}))),
            "error: Too many rows (max 10000 per sheet)");
  EXPECT_EQ(shown(build("over.xlsx", json::array({{{"rows", rows_of(1, 513)}}}))), "error: Too many columns (max 512)");
  auto long_text = build("over.xlsx", json::array({{{"rows", {{std::string(32768, 't')}}}}}));
  ASSERT_FALSE(long_text);
  EXPECT_TRUE(long_text.error().starts_with("xlsx write: ")) << long_text.error();
  EXPECT_TRUE(workspace_empty());
}

TEST_F(SpreadsheetBuildTest, InputErrorsPathsAndReplacement) {
  const json one = json::array({{{"rows", {{1}}}}});
  struct Case {
    json input;
    std::string expected;
  } cases[] = {
      {json::array(), "error: Missing 'path' parameter"},
      {json{{"sheets", one}}, "error: Missing 'path' parameter"},
      {json{{"path", "a.xlsx"}}, "error: Missing 'sheets' array"},
      {json{{"path", "a.xlsx"}, {"sheets", {{"rows", 1}}}}, "error: Missing 'sheets' array"},
      {json{{"path", "a.xlsx"}, {"sheets", json::array()}}, "error: sheets must contain at least one sheet"},
      {json{{"path", "a.xls"}, {"sheets", one}}, "error: path must end with .xlsx"},
      {json{{"path", "a.csv"}, {"sheets", one}}, "error: path must end with .xlsx"},
      {json{{"path", "../a.xlsx"}, {"sheets", one}}, "error: Path traversal denied: '..' components are forbidden"},
      {json{{"path", "a.xlsx"}, {"sheets", {1}}}, "error: Each sheet must be an object"},
      {json{{"path", "a.xlsx"}, {"sheets", {{{"name", "x"}}}}}, "error: Each sheet needs a 'rows' array"},
      {json{{"path", "a.xlsx"}, {"sheets", {{{"rows", {{1}}}}, {{"rows", {3}}}}}},
       "error: Each row must be an array of cell values"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(run_tool(tool_spreadsheet_build(c.input, root_))), c.expected) << c.input.dump();
  EXPECT_TRUE(workspace_empty());
  EXPECT_EQ(shown(run_tool(tool_spreadsheet_build(json{{"path", "a.xlsx"}, {"sheets", one}}, std::nullopt))),
            "error: spreadsheet_build requires a workspace root");

  // Upper-case extension, missing folders made, an existing file replaced, no sibling left.
  ASSERT_TRUE(build("deep/er/Book.XLSX", one));
  ASSERT_TRUE(build("deep/er/Book.XLSX", json::array({{{"rows", {{"second"}}}}})));
  EXPECT_EQ(read_back("deep/er/Book.XLSX")[0]["cells"], json::parse(R"({"A1": ["s", "second"]})"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "deep/er")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Book.XLSX"});

  // A link planted at the target does not lead the write outside.
  test::TempDir outside;
  fs::create_symlink(outside.path(), root_ / "away");
  auto escaped = build("away/x.xlsx", one);
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(SpreadsheetFormulaReach, WhatCountsAsOutside) {
  struct Case {
    std::string_view formula;
    bool outside;
  } cases[] = {
      {"=SUM(A1:B2)", false},
      {"=Sheet2!A1+'My Sheet'!B2", false},
      {"=SUM(Table1[Amount])", false},
      {"=\"see [x]y!z | HYPERLINK(\"", false},
      {"=MYHYPERLINK(1)", false},
      {"=[1]Sheet1!A1", true},
      {"='[Other.xlsx]Sheet 1'!A1", true},
      {"=[1]!GlobalName", true},
      {"='/home/u/[b.xlsx]S'!A1", true},
      {"=cmd|'/C calc'!A0", true},
      {"=hyperlink(\"http://x\", \"x\")", true},
      {"=WEBSERVICE (\"http://x\")", true},
      {"=IMPORTXML(\"http://x\", \"//a\")", true},
      {"=RTD(\"prog\",,\"x\")", true},
      {"=CALL(\"k32\",\"f\",\"J\")", true},
  };
  for (const auto& c : cases) EXPECT_EQ(formula_reaches_outside(c.formula), c.outside) << c.formula;
}

}  // namespace
}  // namespace kestovan::runtime::tools::document_tools
