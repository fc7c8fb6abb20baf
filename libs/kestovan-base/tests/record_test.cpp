#include "kestovan/base/record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "kestovan/base/time.hpp"
#include "kestovan/base/uuid.hpp"
#include "support/random_json.hpp"
#include "support/values.hpp"

namespace base = kestovan::base;

namespace {

enum class Color { Red, Green, Blue };

struct Inner {
  std::string provider;
  std::optional<std::string> api_key_env;
  static constexpr std::string_view record_name = "Inner";
  static constexpr auto fields = base::record_fields(base::field("provider", &Inner::provider).required(),
                                                     base::field("api_key_env", &Inner::api_key_env));
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string name = "unnamed";
  std::uint32_t count = 7;
  double ratio = 0.5;
  float weight = 0.82f;
  bool enabled = true;
  Color color = Color::Red;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  nlohmann::json meta;
  base::Uuid id;
  static constexpr std::string_view record_name = "Sample";
  static constexpr auto fields = base::record_fields(
      base::field("name", &Sample::name), base::field("count", &Sample::count).alias("n"),
      base::field("ratio", &Sample::ratio), base::field("weight", &Sample::weight),
      base::field("enabled", &Sample::enabled).if_missing([](bool& b) { b = false; }),
      base::field("color", &Sample::color), base::field("tags", &Sample::tags), base::field("inner", &Sample::inner),
      base::field("meta", &Sample::meta), base::field("id", &Sample::id));
  bool operator==(const Sample&) const = default;
};

}  // namespace

template <>
struct base::EnumNames<Color> {
  static constexpr std::array<EnumName<Color>, 4> names = {
      {{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}, {Color::Blue, "azure", true}}};
};

namespace {

using kestovan::test::hex;

TEST(RecordRead, ErrorTextsAcrossFormats) {
  struct Case {
    const char* what;
    std::string json;
    std::string message;
    std::string path;
  } cases[] = {
      {"missing required", R"({"inner":{}})", "missing field `provider`", "inner"},
      {"duplicate", R"({"name":"a","name":"b"})", "duplicate field `name`", ""},
      {"duplicate through alias", R"({"count":1,"n":2})", "duplicate field `count`", ""},
      {"unknown variant", R"({"color":"pink"})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue`, `azure`", "color"},
      {"wrong type", R"({"count":"x"})", "invalid type: string \"x\", expected u32", "count"},
      {"bool type", R"({"enabled":1})", "invalid type: integer `1`, expected a boolean", "enabled"},
      {"range", R"({"count":-1})", "invalid value: integer `-1`, expected u32", "count"},
      {"list element", R"({"tags":["a",5]})", "invalid type: integer `5`, expected a string", "tags[1]"},
      {"not a map", R"(5)", "invalid type: integer `5`, expected struct Sample", ""},
      {"bad uuid", R"({"id":"nope"})", "invalid value: string \"nope\", expected a UUID", "id"},
      {"nested null", R"({"inner":{"provider":null}})", "invalid type: null, expected a string", "inner.provider"},
  };
  for (const auto& c : cases) {
    auto r = base::from_json<Sample>(c.json);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    EXPECT_EQ(r.error().key_path(), c.path) << c.what;
  }
}

TEST(RecordRead, UnknownVariantListShapes) {
  EXPECT_EQ(base::unknown_variant("x", {"a"}).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(base::unknown_variant("x", {"a", "b"}).message, "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(base::unknown_variant("x", {"a", "b", "c"}).message, "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(RecordRead, DefaultsUnknownKeysAndCase) {
  auto r = base::from_json<Sample>(R"({"Name":"x","other":[1,{"a":2}],"color":"azure","n":3})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "unnamed");
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->color, Color::Blue);
  EXPECT_FALSE(r->enabled);  // the missing-key value differs from the in-class default
  EXPECT_FALSE(r->inner.has_value());
}

TEST(RecordRead, TomlErrorsCarryKeyPathAndPosition) {
  auto r = base::from_toml<Sample>("name = \"a\"\n\n[inner]\nprovider = 5\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid type: integer `5`, expected a string for key `inner.provider` at line 4 column 12");
  auto syntax = base::from_toml<Sample>("name = \n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().pos.line, 1u);
  auto dup = base::from_toml<Sample>("name = \"a\"\nname = \"b\"\n");
  ASSERT_FALSE(dup);  // TOML itself refuses a redefined key
}

TEST(RecordWrite, JsonKeepsDeclarationOrderAndFloatForms) {
  Sample s;
  s.tags = {"x"};
  s.meta = {{"b", 1}, {"a", 2.0}};
  s.id = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(base::to_json(s),
            R"({"name":"unnamed","count":7,"ratio":0.5,"weight":0.8199999928474426,"enabled":true,"color":"red",)"
            R"("tags":["x"],"inner":null,"meta":{"a":2.0,"b":1},"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  auto j = base::to_json_value(s);
  EXPECT_EQ(j.dump().substr(0, 20), R"({"color":"red","coun)");  // value trees sort their keys
  s.ratio = std::numeric_limits<double>::infinity();
  EXPECT_NE(base::to_json(s).find(R"("ratio":null)"), std::string::npos);
}

TEST(RecordWrite, MsgpackNamedFormGoldenBytes) {
  Inner in{"openai", std::nullopt};
  EXPECT_EQ(hex(base::to_msgpack(in)), "82a870726f7669646572a66f70656e6169ab6170695f6b65795f656e76c0");
  base::Uuid id = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(hex(base::to_msgpack(id)), "c41067e5504410b1426f9247bb680e5fe0c8");
  EXPECT_EQ(hex(base::to_msgpack(0.82f)), "ca3f51eb85");
}

// Every field form and built-in codec the direct writer has, beside codecs it reaches only
// through their Value (UUIDs, timestamps, a field writer of its own).
struct Wide {
  std::int64_t below = -40000;
  std::int8_t small = -3;
  std::uint64_t large = std::numeric_limits<std::uint64_t>::max();
  std::optional<std::string> left_out;
  std::optional<std::string> nil_written;
  std::string skipped_when_empty;
  std::vector<Inner> inners;
  std::map<std::string, std::uint16_t> counts;
  std::unordered_map<std::string, bool> flags;
  base::Bytes raw;
  std::optional<base::Uuid> owner;
  base::Timestamp at;
  double shown = 1.0;
  std::vector<std::vector<nlohmann::json>> nested;
  static bool empty(const std::string& s) { return s.empty(); }
  static base::Value as_text(const double& d, const base::WriteCtx&) {
    return base::Value::from_string(fmt::format("{}", d));
  }
  static constexpr auto fields = base::record_fields(
      base::field("below", &Wide::below), base::field("small", &Wide::small), base::field("large", &Wide::large),
      base::field("left_out", &Wide::left_out).omit_if_absent(), base::field("nil_written", &Wide::nil_written),
      base::field("skipped_when_empty", &Wide::skipped_when_empty).skip_if(&Wide::empty),
      base::field("inners", &Wide::inners), base::field("counts", &Wide::counts), base::field("flags", &Wide::flags),
      base::field("raw", &Wide::raw), base::field("owner", &Wide::owner), base::field("at", &Wide::at),
      base::field("shown", &Wide::shown).writer(&Wide::as_text), base::field("nested", &Wide::nested));
};

TEST(RecordWrite, DirectWritesAreTheValueTrees) {
  using kestovan::test::expect_direct_writes_are_the_trees;
  Sample s;
  expect_direct_writes_are_the_trees(s);
  s.inner = Inner{"openai", "KEY"};
  s.tags = {"a", "b"};
  s.color = Color::Blue;  // the written text, not the alias read as it
  s.meta = {{"b", {1, -2, 3.5}}, {"a", nullptr}};
  s.id = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  expect_direct_writes_are_the_trees(s);

  Wide w;
  expect_direct_writes_are_the_trees(w);
  w.left_out = "here";
  w.skipped_when_empty = "kept";
  w.inners = {Inner{"a", std::nullopt}, Inner{std::string(40, 'p'), "E"}};
  for (int i = 0; i < 20; ++i) w.counts["k" + std::to_string(i)] = static_cast<std::uint16_t>(i * 5000);
  w.flags = {{"x", true}, {"y", false}};
  w.raw = base::Bytes(300, 7);
  w.owner = base::Uuid::v4();
  w.at = kestovan::test::timestamp("2026-12-31T10:00:00.123Z");
  w.nested = {{}, {nlohmann::json::array(), nlohmann::json::object()}};
  expect_direct_writes_are_the_trees(w);
}

// JSON values inside records: every kind, and values nested past the bound cut to nil at the
// same level as the conversion to a Value cuts them.
TEST(RecordWrite, DirectWritesOfJsonValues) {
  using kestovan::test::expect_direct_writes_are_the_trees;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i)
    expect_direct_writes_are_the_trees(kestovan::test::random_json<nlohmann::json>(rng, 4));
  for (std::size_t depth : {base::kValueDepthLimit - 1, base::kValueDepthLimit, base::kValueDepthLimit + 1}) {
    SCOPED_TRACE(depth);
    nlohmann::json deep = nlohmann::json::binary({1, 2});
    for (std::size_t i = 0; i < depth; ++i) deep = nlohmann::json::array({std::move(deep), i});
    expect_direct_writes_are_the_trees(deep);
    expect_direct_writes_are_the_trees(nlohmann::json{{"k", std::move(deep)}});
  }
}

// Map keys that are no text are written as their JSON text, as the emitter writes them; a key
// that is an array or a map fails the text.
TEST(RecordWrite, DirectJsonKeysThatAreNoText) {
  base::Value tree = base::Value::map();
  tree.entries.emplace_back(base::Value::from_uint(5), base::Value::nil());
  tree.entries.emplace_back(base::Value::from_bool(true), base::Value::from_int(-2));
  tree.entries.emplace_back(base::Value::from_bytes("\x01\x02"), base::Value::from_double(0.5));
  tree.entries.emplace_back(base::Value::nil(), base::Value::from_string("x"));
  std::string text;
  base::JsonWriter w(text);
  w.begin_map(4);
  w.unsigned_integer(5);
  w.nil();
  w.value(base::Value::from_bool(true));
  w.integer(-2);
  w.binary("\x01\x02");
  w.float64(0.5);
  w.nil();
  w.string("x");
  w.end();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(text, base::emit_json(tree).value());
  EXPECT_EQ(text, R"({"5":null,"true":-2,"[1,2]":0.5,"null":"x"})");

  std::string bad;
  base::JsonWriter container_key(bad);
  container_key.begin_map(1);
  container_key.begin_array(0);
  container_key.end();
  container_key.nil();
  container_key.end();
  EXPECT_FALSE(container_key.ok());
}

TEST(RecordRead, MsgpackIntegerKeysAndPositionalForm) {
  // {0: "anthropic"} and ["anthropic", "KEY"]
  base::Bytes keyed = {0x81, 0x00, 0xa9, 'a', 'n', 't', 'h', 'r', 'o', 'p', 'i', 'c'};
  auto a = base::from_msgpack<Inner>(keyed);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->provider, "anthropic");
  base::Bytes positional = {0x92, 0xa1, 'p', 0xa3, 'K', 'E', 'Y'};
  auto b = base::from_msgpack<Inner>(positional);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->api_key_env, "KEY");
  base::Bytes too_long = {0x93, 0xa1, 'p', 0xc0, 0xc0};
  EXPECT_FALSE(base::from_msgpack<Inner>(too_long));
  base::Bytes empty_positional = {0x90};
  auto c = base::from_msgpack<Inner>(empty_positional);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "invalid length 0, expected struct Inner with 2 elements");
  base::Bytes bad_key = {0x81, 0xc3, 0xa1, 'p'};
  EXPECT_FALSE(base::from_msgpack<Inner>(bad_key));
}

TEST(RecordRead, RoundTripsEveryFormat) {
  Sample s;
  s.name = "n\xC3\xA9";
  s.tags = {"a", "b"};
  s.inner = Inner{"p", "K"};
  s.meta = {{"deep", {{"x", nullptr}, {"l", {1, -2, 3.5, "s"}}}}};
  s.id = base::Uuid::v4();
  s.color = Color::Green;
  auto m = base::from_msgpack<Sample>(base::to_msgpack(s));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(*m, s);
  auto j = base::from_json<Sample>(base::to_json(s));
  ASSERT_TRUE(j) << j.error().to_string();
  EXPECT_EQ(*j, s);
  s.meta = {{"deep", {{"l", {1, -2, 3.5, "s"}}}}};  // TOML has no null
  auto text = base::to_toml(s);
  ASSERT_TRUE(text) << text.error();
  auto t = base::from_toml<Sample>(*text);
  ASSERT_TRUE(t) << t.error().to_string() << "\n" << *text;
  EXPECT_EQ(*t, s);
}

TEST(RecordWrite, TomlSkipsHeadersOfTablesWithOnlySubTables) {
  base::Value doc = base::Value::map();
  base::Value outer = base::Value::map();
  base::Value inner = base::Value::map();
  inner.set("every_secs", base::Value::from_uint(60));
  outer.set("periodic", inner);
  doc.set("name", base::Value::from_string("a"));
  doc.set("schedule", outer);
  doc.set("empty", base::Value::map());
  EXPECT_EQ(*base::emit_toml(doc), "name = \"a\"\n\n[schedule.periodic]\nevery_secs = 60\n\n[empty]\n");
}

TEST(RecordRead, BadInputNeverCrashes) {
  base::Bytes truncated = base::to_msgpack(Sample{});
  for (std::size_t n = 0; n < truncated.size(); ++n) {
    base::Bytes cut(truncated.begin(), truncated.begin() + static_cast<long>(n));
    EXPECT_FALSE(base::from_msgpack<Sample>(cut)) << n;
  }
  base::Bytes huge_count = {0xdd, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(base::parse_msgpack(huge_count));
  base::Bytes bad_utf8 = {0x81, 0xa4, 'n', 'a', 'm', 'e', 0xa2, 0xc3, 0x28};
  EXPECT_FALSE(base::from_msgpack<Sample>(bad_utf8));
  EXPECT_FALSE(base::from_json<Sample>("{\"name\":\"\xC3\x28\"}"));
  EXPECT_FALSE(base::parse_json(std::string(100000, '[')));
  base::Bytes deep(5000, 0x91);
  EXPECT_FALSE(base::parse_msgpack(deep));
  EXPECT_FALSE(base::from_json<Sample>("{\"name\":"));
}

TEST(Timestamp, Rfc3339FormsAndOffsets) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"2026-12-19T03:40:14Z", "2026-12-19T03:40:14Z"},
      {"2026-12-19T03:40:14.500Z", "2026-12-19T03:40:14.500Z"},
      {"2026-12-19T03:40:14.123456Z", "2026-12-19T03:40:14.123456Z"},
      {"2026-12-19T03:40:14.123456789Z", "2026-12-19T03:40:14.123456789Z"},
      {"2026-12-19T03:40:14.1Z", "2026-12-19T03:40:14.100Z"},
      {"2026-01-02T03:04:05.005Z", "2026-01-02T03:04:05.005Z"},
      {"2026-01-02T03:04:05.000001Z", "2026-01-02T03:04:05.000001Z"},
      {"2026-01-02T03:04:05.000000007Z", "2026-01-02T03:04:05.000000007Z"},
      {"2026-12-19T05:40:14+02:00", "2026-12-19T03:40:14Z"},
      {"2026-12-18T23:10:14-04:30", "2026-12-19T03:40:14Z"},
  };
  for (const auto& c : cases) {
    auto t = base::Timestamp::parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->to_rfc3339(), c.out);
  }
  for (std::string bad :
       {"2026-13-01T00:00:00Z", "2026-12-19 03:40", "2026-12-19T03:40:14", "x", "9999-12-31T23:59:59Z"})
    EXPECT_FALSE(base::Timestamp::parse_rfc3339(bad)) << bad;
}

TEST(Timestamp, CheckedMillisecondsStayInsideTheRepresentableYears) {
  EXPECT_EQ(base::Timestamp::try_from_unix_millis(1700000000123)->to_rfc3339(), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(base::Timestamp::try_from_unix_millis(-9214560000000)->to_rfc3339(), "1678-01-01T00:00:00Z");
  EXPECT_EQ(base::Timestamp::try_from_unix_millis(9214646399999)->to_rfc3339(), "2261-12-31T23:59:59.999Z");
  // 1e13 ms is the year 2286: the nanosecond clock would wrap around to 1702.
  for (std::int64_t ms : {std::int64_t{10'000'000'000'000}, std::int64_t{9214646400000}, std::int64_t{-9214560000001},
                          std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()})
    EXPECT_FALSE(base::Timestamp::try_from_unix_millis(ms)) << ms;
}

TEST(Uuid, FormsAndVersions) {
  auto a = base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_TRUE(a);
  for (std::string form : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_EQ(base::Uuid::parse(form), a) << form;
  EXPECT_FALSE(base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c"));
  EXPECT_FALSE(base::Uuid::parse("urn:uuid:67e5504410b1426f9247bb680e5fe0c8"));  // urn form is hyphenated only
  EXPECT_EQ(base::Uuid::v4().version(), 4);
  EXPECT_EQ(base::Uuid::v5(base::Uuid::namespace_dns(), "python.org").to_string(),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

}  // namespace

namespace {

struct Limits {
  float temperature = 0.7f;
  double cost = 0.0;
  std::uint64_t bytes = 0;
  static constexpr std::string_view record_name = "Limits";
  static constexpr auto fields =
      base::record_fields(base::field("temperature", &Limits::temperature), base::field("cost", &Limits::cost),
                          base::field("bytes", &Limits::bytes));
};

// Settings held in a TOML file: what is read into them must be writable in every form.
struct SettingsFile {
  Limits limits;
  std::map<std::string, nlohmann::json> metadata;
  static constexpr std::string_view record_name = "SettingsFile";
  static constexpr bool toml_document = true;
  static constexpr auto fields = base::record_fields(base::field("limits", &SettingsFile::limits),
                                                     base::field("metadata", &SettingsFile::metadata));
};

TEST(RecordRead, TomlDocumentsRefuseValuesTomlOrJsonCannotWrite) {
  struct Case {
    const char* what;
    base::Bytes msgpack;
    std::string message;
    std::string path;
  } cases[] = {
      {"NaN f32",
       {0x81, 0xa6, 'l', 'i', 'm', 'i', 't', 's', 0x81, 0xab, 't',  'e',  'm',
        'p',  'e',  'r', 'a', 't', 'u', 'r', 'e', 0xca, 0x7f, 0xc0, 0x00, 0x00},
       "invalid value: floating point `NaN`, expected a finite f32",
       "limits.temperature"},
      {"f64 beyond the f32 range",
       {0x81, 0xa6, 'l', 'i', 'm', 'i', 't',  's',  0x81, 0xab, 't', 'e', 'm', 'p', 'e',
        'r',  'a',  't', 'u', 'r', 'e', 0xcb, 0x7f, 0xe0, 0,    0,   0,   0,   0,   0},
       "invalid value: floating point `8.98846567431158e+307`, expected a finite f32",
       "limits.temperature"},
      {"infinite f64",
       {0x81, 0xa6, 'l', 'i', 'm', 'i', 't', 's', 0x81, 0xa4, 'c', 'o', 's', 't', 0xcb, 0xff, 0xf0, 0, 0, 0, 0, 0, 0},
       "invalid value: floating point `-inf`, expected a finite f64",
       "limits.cost"},
      {"u64 above i64",
       {0x81, 0xa6, 'l', 'i', 'm', 'i', 't', 's', 0x81, 0xa5, 'b', 'y', 't', 'e', 's', 0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0},
       "invalid value: integer `9223372036854775808`, expected u64 at most 9223372036854775807",
       "limits.bytes"},
      {"metadata u64 above i64",
       {0x81, 0xa8, 'm',  'e',  't',  'a',  'd',  'a',  't',  'a',  0x81, 0xa1,
        'k',  0x91, 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "invalid value: integer `18446744073709551615`, expected an integer at most 9223372036854775807",
       "metadata.k[0]"},
      {"metadata NaN",
       {0x81, 0xa8, 'm', 'e', 't', 'a', 'd', 'a', 't', 'a', 0x81, 0xa1, 'k', 0xca, 0x7f, 0xc0, 0x00, 0x00},
       "invalid value: floating point `NaN`, expected a finite number",
       "metadata.k"},
  };
  for (const auto& c : cases) {
    auto r = base::from_msgpack<SettingsFile>(c.msgpack);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    EXPECT_EQ(r.error().key_path(), c.path) << c.what;
    // The same values are taken by records that are not TOML documents.
    auto v = base::parse_msgpack(c.msgpack);
    ASSERT_TRUE(v);
    const base::Value& inner = v->entries[0].second;
    if (v->entries[0].first.text == "limits") {
      EXPECT_TRUE(base::from_value<Limits>(inner)) << c.what;
    }
  }
  auto toml = base::from_toml<SettingsFile>("[limits]\ntemperature = nan\n");
  ASSERT_FALSE(toml);
  EXPECT_EQ(
      toml.error().to_string(),
      "invalid value: floating point `NaN`, expected a finite f32 for key `limits.temperature` at line 2 column 15");
  auto fine = base::from_toml<SettingsFile>("[limits]\ntemperature = 1.5\nbytes = 9223372036854775807\n");
  ASSERT_TRUE(fine) << fine.error().to_string();
  EXPECT_EQ(fine->limits.bytes, 9223372036854775807u);
  // The bounds last only while the document is read.
  EXPECT_TRUE(base::from_msgpack<Limits>(std::span<const std::uint8_t>(cases[0].msgpack).subspan(8)));
}

}  // namespace
