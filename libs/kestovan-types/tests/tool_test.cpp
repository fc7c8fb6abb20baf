#include "kestovan/types/tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kestovan/base/file.hpp"

namespace kt = kestovan::types;
using nlohmann::json;

namespace {

TEST(NormalizeSchemaTest, GoldenTable) {
  struct Case {
    const char* name;
    json in;
    std::string out;  // compact JSON text, keys in ascending byte order
  };
  const std::string empty = R"({"properties":{},"type":"object"})";
  const Case cases[] = {
      {"null", json(nullptr), empty},
      {"number", json(42), empty},
      {"bool", json(true), empty},
      {"array", json::array({1}), empty},
      {"string holding a schema", json(R"({"type":"object","properties":{"a":{"type":"string","format":"uri"}}})"),
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {"string not json", json("not json"), empty},
      {"string holding an array", json("[1,2]"), empty},
      {"nullable type array", json::parse(R"({"type":["string","null"]})"), R"({"nullable":true,"type":"string"})"},
      {"first of two types", json::parse(R"({"type":["integer","string"]})"), R"({"type":"integer"})"},
      {"null first", json::parse(R"({"type":["null","number","string"]})"), R"({"nullable":true,"type":"number"})"},
      {"only null", json::parse(R"({"type":["null"]})"), R"({"type":["null"]})"},
      {"no strings", json::parse(R"({"type":[1,2]})"), R"({"type":[1,2]})"},
      {"type wins over nullable key", json::parse(R"({"nullable":false,"type":["string","null"]})"),
       R"({"nullable":true,"type":"string"})"},
      {"anyOf nullable", json::parse(R"({"anyOf":[{"type":"string"},{"type":"null"}],"description":"d"})"),
       R"({"description":"d","nullable":true,"type":"string"})"},
      {"oneOf first", json::parse(R"({"oneOf":[{"type":"string"},{"type":"integer"}]})"), R"({"type":"string"})"},
      {"anyOf single", json::parse(R"({"anyOf":[{"type":"string"}]})"), "{}"},
      {"anyOf untyped element", json::parse(R"({"anyOf":[{"type":"string"},{"$ref":"#/$defs/X"}]})"), "{}"},
      {"anyOf null and two", json::parse(R"({"anyOf":[{"type":"null"},{"type":"a"},{"type":"b"}]})"), "{}"},
      {"anyOf empty", json::parse(R"({"anyOf":[]})"), "{}"},
      {"type beats oneOf", json::parse(R"({"oneOf":[{"type":"a"},{"type":"b"}],"type":"c"})"), R"({"type":"c"})"},
      {"dropped keywords",
       json::parse(R"({"title":1,"$schema":2,"additionalProperties":false,"default":3,"examples":[],"const":4,)"
                   R"("$id":5,"$comment":6,"format":"x","enum":["a","b"]})"),
       R"({"enum":["a","b"]})"},
      {"property names survive", json::parse(R"({"properties":{"format":{"type":"string","title":"t"}}})"),
       R"({"properties":{"format":{"type":"string"}}})"},
      {"properties not an object", json::parse(R"({"properties":[1]})"), R"({"properties":[1]})"},
      {"items array", json::parse(R"({"items":[{"type":"string"}]})"),
       R"({"items":{"properties":{},"type":"object"}})"},
      {"items object", json::parse(R"({"items":{"type":"string","format":"date"}})"), R"({"items":{"type":"string"}})"},
      {"allOf verbatim", json::parse(R"({"allOf":[{"type":"string","format":"x"}]})"),
       R"({"allOf":[{"format":"x","type":"string"}]})"},
      {"ref inlined and cleaned",
       json::parse(R"({"properties":{"p":{"$ref":"#/$defs/P","description":"lost"}},)"
                   R"("$defs":{"P":{"type":"object","properties":{"q":{"type":"string","title":"Q"}}}}})"),
       R"({"properties":{"p":{"properties":{"q":{"type":"string"}},"type":"object"}}})"},
      {"definitions prefix resolves in $defs",
       json::parse(R"({"properties":{"p":{"$ref":"#/definitions/P"}},"$defs":{"P":{"type":"integer"}}})"),
       R"({"properties":{"p":{"type":"integer"}}})"},
      {"definitions keyword is not a source",
       json::parse(R"({"properties":{"p":{"$ref":"#/definitions/P"}},"definitions":{"P":{"type":"integer"}}})"),
       R"({"definitions":{"P":{"type":"integer"}},"properties":{"p":{}}})"},
      {"pointer path is one key",
       json::parse(R"({"properties":{"p":{"$ref":"#/$defs/A/properties/b"}},"$defs":{"A":{"type":"object"}}})"),
       R"({"properties":{"p":{}}})"},
      {"remote ref left", json::parse(R"({"properties":{"p":{"$ref":"http://x/y","description":"d"}},"$defs":{}})"),
       R"({"properties":{"p":{"description":"d"}}})"},
      {"root ref to non-object keeps original",
       json::parse(R"({"$ref":"#/$defs/S","description":"root","$defs":{"S":"str"}})"), R"({"description":"root"})"},
      {"root ref to object", json::parse(R"({"$ref":"#/$defs/S","$defs":{"S":{"type":"string"}}})"),
       R"({"type":"string"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kt::normalize_schema_recursive(c.in).dump(), c.out) << c.name;
  }
}

TEST(NormalizeSchemaTest, SelfReferringDefinitionsEndBounded) {
  // A linked list: Node refers to itself.
  json list = json::parse(R"({"type":"object","properties":{"head":{"$ref":"#/$defs/Node"}},)"
                          R"("$defs":{"Node":{"type":"object","properties":{"value":{"type":"integer"},)"
                          R"("next":{"$ref":"#/$defs/Node","description":"tail"}}}}})");
  EXPECT_EQ(kt::normalize_schema_recursive(list).dump(),
            R"({"properties":{"head":{"properties":{"next":{"description":"tail"},"value":{"type":"integer"}},)"
            R"("type":"object"}},"type":"object"})");

  // Mutual recursion A -> B -> A, and a direct self-alias.
  json mutual = json::parse(R"({"properties":{"a":{"$ref":"#/$defs/A"},"s":{"$ref":"#/$defs/S"}},)"
                            R"("$defs":{"A":{"items":{"$ref":"#/$defs/B"}},"B":{"items":{"$ref":"#/$defs/A"}},)"
                            R"("S":{"$ref":"#/$defs/S"}}})");
  EXPECT_EQ(kt::normalize_schema_recursive(mutual).dump(), R"({"properties":{"a":{"items":{"items":{}}},"s":{}}})");

  // Exponential fan-out without a cycle: D0 uses D1 twice, D1 uses D2 twice, ... 2^40 copies
  // if expanded in full. The expansion budget stops it.
  json defs = json::object();
  for (int i = 0; i < 40; ++i) {
    std::string next = "#/$defs/D" + std::to_string(i + 1);
    defs["D" + std::to_string(i)] = {{"properties", {{"l", {{"$ref", next}}}, {"r", {{"$ref", next}}}}}};
  }
  defs["D40"] = {{"type", "string"}};
  json fan = {{"$ref", "#/$defs/D0"}, {"$defs", defs}};
  json out = kt::normalize_schema_recursive(fan);
  EXPECT_TRUE(out.is_object());
  EXPECT_LT(out.dump().size(), 10'000'000u);
}

TEST(NormalizeSchemaTest, ExpansionStopsAtACopiedSizeBudget) {
  // 2 KB of definitions, each using the next twice and the last holding 40 properties: in full
  // it expands to tens of megabytes within the expansion count.
  auto text =
      kestovan::base::read_file(std::filesystem::path(KESTOVAN_TEST_DATA_DIR) / "fixtures" / "ref-fanout-2k.json");
  ASSERT_TRUE(text);
  json out = kt::normalize_schema_recursive(json::parse(*text));
  ASSERT_TRUE(out.contains("properties"));
  EXPECT_TRUE(out["properties"]["root"].contains("properties"));  // expansion starts as usual
  EXPECT_LT(out.dump().size(), 256u * 1024);
  // Nested `$defs` share the one budget rather than each getting their own.
  json nested = json::parse(*text);
  json outer = {{"properties", json::object()}};
  for (int i = 0; i < 100; ++i) outer["properties"]["n" + std::to_string(i)] = nested;
  EXPECT_LT(kt::normalize_schema_recursive(outer).dump().size(), 2u * 1024 * 1024);

  // A real schema that reuses a definition stays fully expanded.
  json address = {{"type", "object"}, {"properties", json::object()}};
  for (int i = 0; i < 20; ++i) address["properties"]["line" + std::to_string(i)] = {{"type", "string"}};
  json reuse = {{"$defs", {{"Address", address}}}, {"properties", json::object()}};
  for (int i = 0; i < 40; ++i) reuse["properties"]["a" + std::to_string(i)] = {{"$ref", "#/$defs/Address"}};
  json cleaned = kt::normalize_schema_recursive(reuse);
  for (const auto& [name, prop] : cleaned["properties"].items()) EXPECT_EQ(prop, address) << name;
}

TEST(NormalizeSchemaTest, HostileNestingIsCutNotFatal) {
  json deep = {{"type", "string"}};
  for (int i = 0; i < 100000; ++i) deep = json{{"items", std::move(deep)}};
  json out = kt::normalize_schema_recursive(deep);
  std::size_t levels = 0;
  for (const json* p = &out; p->contains("items"); p = &(*p)["items"]) ++levels;
  EXPECT_GT(levels, 100u);
  EXPECT_LT(levels, 1000u);

  // The same through a string schema and through reference expansion.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += R"({"items":)";
  text += "{}";
  for (int i = 0; i < 100000; ++i) text += "}";
  EXPECT_TRUE(kt::normalize_schema_recursive(json(text)).is_object());
  json deep_def = json::object();
  for (int i = 0; i < 5000; ++i) deep_def = json{{"items", std::move(deep_def)}};
  json with_defs = {{"$defs", {{"D", deep_def}}}, {"properties", {{"p", {{"$ref", "#/$defs/D"}}}}}};
  EXPECT_TRUE(kt::normalize_schema_recursive(with_defs).is_object());
}

TEST(InlineRefsTest, ReplacesWholeObjectInPlace) {
  json value = json::parse(R"([{"$ref":"#/$defs/A","x":1},{"k":{"$ref":"#/$defs/missing"}},{"$ref":5}])");
  json::object_t defs = {{"A", json{{"type", "integer"}}}};
  kt::resolve_refs::inline_refs(value, defs);
  EXPECT_EQ(value.dump(), R"([{"type":"integer"},{"k":{"$ref":"#/$defs/missing"}},{"$ref":5}])");
}

TEST(AugmentPlixToolTest, AddsOptionalPathToFourTools) {
  const json path_prop = {
      {"type", "string"},
      {"description",
       "Optional path to a UTF-8 .plix/.lang workflow file. Non-empty inline code/plix wins. Relative paths "
       "resolve under PLIX_MCP_WORKFLOW_ROOT when set, else the MCP process cwd."}};

  kt::ToolDefinition run{
      "MCP_PLIX_PLIX_RUN", "run",
      json::parse(R"({"type":"object","properties":{"code":{"type":"string"}},"required":["code"]})")};
  auto out = kt::augment_mcp_plix_tool_definition(run);
  EXPECT_EQ(out.name, run.name);
  EXPECT_EQ(out.description, run.description);
  EXPECT_EQ(out.input_schema["properties"]["path"], path_prop);
  EXPECT_EQ(out.input_schema["properties"]["code"], json({{"type", "string"}}));
  EXPECT_EQ(out.input_schema["required"], json::array({"code"}));

  kt::ToolDefinition has_path{"mcp_plix_plix_validate", "",
                              json::parse(R"({"type":"object","properties":{"path":{"type":"integer"}}})")};
  EXPECT_EQ(kt::augment_mcp_plix_tool_definition(has_path), has_path);

  kt::ToolDefinition null_schema{"mcp_plix_plix_compile", "", json(nullptr)};
  EXPECT_EQ(kt::augment_mcp_plix_tool_definition(null_schema).input_schema,
            json({{"properties", {{"path", path_prop}}}, {"type", "object"}}));

  kt::ToolDefinition text_schema{"mcp_plix_plix_security_report", "", json(R"({"type":"array","properties":5})")};
  EXPECT_EQ(kt::augment_mcp_plix_tool_definition(text_schema).input_schema,
            json({{"properties", {{"path", path_prop}}}, {"type", "array"}}));

  kt::ToolDefinition prefix_only{"mcp_plix_plix_run_fast", "", json(nullptr)};
  EXPECT_EQ(kt::augment_mcp_plix_tool_definition(prefix_only), prefix_only);
}

}  // namespace
