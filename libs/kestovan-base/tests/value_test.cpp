// The value layer on hostile input: what one reader accepts every writer can write and the
// readers take back, nothing asks for memory beyond what the input holds, and no exception
// leaves a parser.
#include "kestovan/base/value.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestovan/base/file.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "support/values.hpp"

namespace kestovan::base {
namespace {

using test::repeat;

Bytes value_fixture(const char* name) {
  auto text = read_file(std::filesystem::path(KESTOVAN_TEST_DATA_DIR) / "fixtures" / name);
  EXPECT_TRUE(text) << name;
  std::string s = text.value_or("");
  return Bytes(s.begin(), s.end());
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A document nested `depth` deep (the outermost container counts one) in each form.
std::string json_nested(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }
Bytes msgpack_nested(std::size_t depth) {
  Bytes b(depth - 1, 0x91);
  b.push_back(0x90);
  return b;
}
std::string toml_nested(std::size_t depth) {  // the root table and depth - 1 arrays
  return "x = " + json_nested(depth - 1) + "\n";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs `fn` in a child process allowed `headroom` bytes of address space beyond what it
// starts with; true when the child ran to its end and `fn` held. An exception escaping `fn`
// (bad_alloc, for one) ends the child abnormally.
bool holds_in_capped_child(std::size_t headroom, const std::function<bool()>& fn) {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    rlimit limit{cap, cap};
    ::setrlimit(RLIMIT_AS, &limit);
    try {
      ::_exit(fn() ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ValueDepth, OneBoundForEveryForm) {
  constexpr std::size_t kMax = kValueDepthLimit;
  EXPECT_TRUE(parse_json(json_nested(kMax)));
  EXPECT_TRUE(parse_msgpack(msgpack_nested(kMax)));
  EXPECT_TRUE(parse_toml(toml_nested(kMax)));

  auto json = parse_json(json_nested(kMax + 1));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "recursion limit exceeded");
  auto msgpack = parse_msgpack(msgpack_nested(kMax + 1));
  ASSERT_FALSE(msgpack);
  EXPECT_EQ(msgpack.error().message, "MessagePack nesting depth limit exceeded");
  auto toml = parse_toml(toml_nested(kMax + 1));
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().message, "nesting depth limit exceeded");

  // The deepest value of each form is written in the others and read back.
  Value deepest = *parse_msgpack(msgpack_nested(kMax));
  auto json_text = emit_json(deepest);
  ASSERT_TRUE(json_text);
  EXPECT_EQ(parse_json(*json_text).value(), deepest);
  Value doc = Value::map();
  doc.set("x", *parse_json(json_nested(kMax - 1)));
  auto toml_text = emit_toml(doc);
  ASSERT_TRUE(toml_text);
  auto toml_back = parse_toml(*toml_text);
  ASSERT_TRUE(toml_back) << toml_back.error().to_string();
  EXPECT_TRUE(*toml_back == doc);
  // A byte string is an array in JSON and TOML, so it counts as a level in MessagePack too.
  Bytes bin_at_bottom(kMax, 0x91);
  bin_at_bottom.insert(bin_at_bottom.end(), {0xc4, 0x01, 0x07});
  EXPECT_FALSE(parse_msgpack(bin_at_bottom));
}

TEST(ValueDepth, JsonTextNestingCountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t nesting;
  };
  const Case cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[", "\"[[", {"k]": "{"}])", 2},  // brackets and escaped quotes inside strings
      {R"("\\" [[]])", 2},                     // an escaped backslash ends before the quote
      {"[[[[", 4},                             // unclosed brackets all count
      {"]]][", 1},
      {json_nested(20000), 20000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text_nesting(c.text), c.nesting) << c.text.substr(0, 40);
    EXPECT_EQ(json_text_too_deep(c.text), c.nesting > kValueDepthLimit) << c.text.substr(0, 40);
  }
}

TEST(ValueDepth, ConversionFromJsonValuesStopsAtTheBound) {
  // A model's tool arguments 20,000 levels deep overflowed the stack while they were stored.
  auto deep = nlohmann::json::parse(R"({"a":)" + json_nested(20000) + "}");
  Value v = from_json_value(deep);
  EXPECT_EQ(value_depth(v), kValueDepthLimit);
  auto packed = emit_msgpack(v);
  EXPECT_TRUE(parse_msgpack(packed));

  // Within the bound nothing changes.
  auto fits = nlohmann::json::parse(json_nested(kValueDepthLimit));
  Value kept = from_json_value(fits);
  EXPECT_EQ(value_depth(kept), kValueDepthLimit);
  EXPECT_EQ(to_json_value(kept).value(), fits);
}

TEST(ValueDepth, MsgpackChildrenAreFoundAtAnyDepth) {
  // [1, <20,000 nested arrays>, "x"] and {"k": <the same>}: each child's bytes, whatever its depth.
  Bytes deep = msgpack_nested(20000);
  Bytes list = {0x93, 0x01};
  list.insert(list.end(), deep.begin(), deep.end());
  list.insert(list.end(), {0xa1, 'x'});
  auto children = msgpack_children(list);
  ASSERT_TRUE(children) << children.error().to_string();
  ASSERT_EQ(children->size(), 3u);
  EXPECT_EQ((*children)[0].size(), 1u);
  EXPECT_EQ((*children)[1].size(), deep.size());
  EXPECT_EQ(parse_msgpack((*children)[2]).value(), Value::from_string("x"));
  EXPECT_FALSE(parse_msgpack((*children)[1]));
  // A reader may be given a larger bound for records whose own levels stand above their values.
  EXPECT_FALSE(parse_msgpack(msgpack_nested(kValueDepthLimit + 3)));
  EXPECT_TRUE(parse_msgpack(msgpack_nested(kValueDepthLimit + 3), kValueDepthLimit + 3));

  Bytes map = {0x81, 0xa1, 'k'};
  map.insert(map.end(), deep.begin(), deep.end());
  auto entries = msgpack_children(map);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);

  // Truncated lists, ext and string lengths past the end, invalid markers and scalars fail.
  for (Bytes bad : {Bytes{0x92, 0x01}, Bytes{0x91, 0xd9, 0x05, 'a'}, Bytes{0x91, 0xc7, 0x02, 0x01, 0x00},
                    Bytes{0x91, 0xc1}, Bytes{0x01}, Bytes{}, Bytes{0xdd, 0xff, 0xff, 0xff, 0xff, 0x90}}) {
    EXPECT_FALSE(msgpack_children(bad)) << bad.size();
  }
}

TEST(ValueDepth, TomlKeysNestedPastTheBoundAreRefusedWithoutCrashing) {
  // toml++ frees its tables recursively: tens of thousands of key parts would overflow the
  // stack, also in text that then fails to parse.
  std::string many = repeat("a.", 40000);
  for (const std::string& text : {many + "a = 1\n", "[" + many + "a]\n", "[" + many + "a]\nx = ", many + "a = [",
                                  "[metadata]\n" + repeat("a.", 300) + "a = 1\n"}) {
    auto r = parse_toml(text);
    ASSERT_FALSE(r) << text.substr(0, 40);
    EXPECT_EQ(r.error().message, "nesting depth limit exceeded");
  }
  // Dots inside strings, comments, numbers and quoted keys do not nest anything.
  std::string flat = "version = \"" + repeat("1.", 5000) + "\"\n# " + repeat("a.", 5000) + "\n\"" + repeat("b.", 3000) +
                     "\" = [" + repeat("1.5, ", 3000) + "]\ns = '''" + repeat("[{.", 2000) + "'''\n";
  auto ok = parse_toml(flat);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->entries.size(), 3u);
}

TEST(MsgpackRead, CountsReserveNothingBeyondTheInput) {
  // Every level announces as many elements as bytes are left: reserving from the counts
  // asked for gigabytes, and the bad_alloc escaped the parser.
  Bytes nested = value_fixture("nested-array-reserve-15k.bin");
  auto fails_with = [](const Bytes& b, std::string_view message) {
    auto r = parse_msgpack(b);
    return !r && r.error().message == message;
  };
  EXPECT_TRUE(fails_with(nested, "MessagePack nesting depth limit exceeded"));
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own reservations leave no room for an address-space cap";
  // With little memory to spare the input still meets its own error, not an allocation failure.
  EXPECT_TRUE(holds_in_capped_child(256u << 20,
                                    [&] { return fails_with(nested, "MessagePack nesting depth limit exceeded"); }));
  // 200 levels, each announcing the rest of the input, then cut off.
  Bytes shallow;
  for (int i = 0; i < 200; ++i) shallow.insert(shallow.end(), {0xdd, 0x00, 0x00, 0xff, 0xff});
  shallow.resize(70000, 0xc0);
  EXPECT_TRUE(
      holds_in_capped_child(256u << 20, [&] { return fails_with(shallow, "unexpected end of MessagePack data"); }));
}

TEST(ValueParse, OutOfMemoryIsAnErrorNotAnException) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own reservations leave no room for an address-space cap";
  // Valid input whose value tree needs more memory than the process may have.
  const std::size_t n = 2u << 20;  // a value takes over a hundred bytes: some 300 MB
  std::string json = "[" + repeat("0,", n) + "0]";
  Bytes msgpack = {0xdd, 0x00, 0x20, 0x00, 0x00};  // an array of n elements
  msgpack.resize(msgpack.size() + n, 0x00);
  std::string toml = "x = [" + repeat("0,", n) + "0]\n";
  EXPECT_TRUE(holds_in_capped_child(64u << 20, [&] { return !parse_json(json); }));
  EXPECT_TRUE(holds_in_capped_child(64u << 20, [&] { return !parse_msgpack(msgpack); }));
  EXPECT_TRUE(holds_in_capped_child(64u << 20, [&] { return !parse_toml(toml); }));
}

TEST(ValueWrite, KeysThatAreArraysOrMapsAreRefused) {
  // Forty maps nested as keys: quoting each key's JSON text inside the next asked for 2^41
  // bytes.
  auto keys = parse_msgpack(value_fixture("nested-map-keys-40.bin"));
  ASSERT_TRUE(keys);
  EXPECT_FALSE(emit_json(*keys));
  EXPECT_EQ(emit_toml(*keys).value(), "");         // its one value is nil, which TOML leaves out
  Bytes array_key = {0x81, 0x91, 0x01, 0x02};      // {[1]: 2}
  Bytes map_key = {0x81, 0x81, 0x01, 0x01, 0x02};  // {{1: 1}: 2}
  for (const Bytes& b : {array_key, map_key}) {
    auto v = parse_msgpack(b);
    ASSERT_TRUE(v);
    EXPECT_EQ(emit_json(*v).error(), "a map key that is an array or a map cannot be written");
    EXPECT_EQ(emit_toml(*v).error(), "a map key that is an array or a map cannot be written");
  }
  // Scalar keys are written as their text.
  Bytes scalar_keys = {0x82, 0x07, 0xc3, 0xc2, 0x01};  // {7: true, false: 1}
  EXPECT_EQ(emit_json(*parse_msgpack(scalar_keys)).value(), R"({"7":true,"false":1})");
  EXPECT_EQ(emit_toml(*parse_msgpack(scalar_keys)).value(), "7 = true\nfalse = 1\n");
}

TEST(ValueWrite, JsonTextsAreWrittenAsNlohmannWritesThem) {
  // Strings and keys come out byte for byte as nlohmann's dump (no ensure_ascii, invalid bytes
  // replaced): every string of one and two bytes, and longer ones around the escapes and the
  // edges of UTF-8.
  auto expected = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  auto check = [&](const std::string& s) {
    const std::string quoted = expected(s);
    ASSERT_EQ(emit_json(Value::from_string(s)).value(), quoted) << utf8::escape_invalid(s);
    Value m = Value::map();
    m.entries.emplace_back(Value::from_string(s), Value::from_string(s));
    ASSERT_EQ(emit_json(m).value(), "{" + quoted + ":" + quoted + "}") << utf8::escape_invalid(s);
  };
  check("");
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) check(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  for (const std::string& s : std::initializer_list<std::string>{
           "plain text with / and spaces", "quote \" and backslash \\ inside", "tab\tnew\nline\rcr\fff\bbs",
           std::string("nul\0in the middle", 18), "\x1f\x7f del and unit separator", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
           "\xe0\x9f\x80 overlong", "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80 past the last code point",
           "cut \xe2\x82", "lone \x80 continuation", "\xc3\xa9\xc3", "\xff\xfe both invalid", "ok \xef\xbf\xbd replacement"})
    check(s);
}

TEST(ValueWrite, TomlRefusesWhatWouldNotParse) {
  struct Case {
    const char* what;
    Bytes msgpack;
    std::string error;
  } cases[] = {
      {"duplicate key", value_fixture("duplicate-keys-emit-toml.bin"), "duplicate key \"a\""},
      {"invalid UTF-8 text", value_fixture("invalid-utf8-string-emit-toml.bin"), "text is not valid UTF-8"},
      {"same key text from a number", {0x82, 0x01, 0x01, 0xa1, '1', 0x02}, "duplicate key \"1\""},
      {"duplicate in a table of an array",
       {0x81, 0xa1, 't', 0x91, 0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02},
       "duplicate key \"a\""},
      {"duplicate in an inline table",
       {0x81, 0xa1, 't', 0x91, 0x91, 0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02},
       "duplicate key \"a\""},
      {"invalid UTF-8 key", {0x81, 0xa1, 0xff, 0x01}, "text is not valid UTF-8"},
      {"duplicate table", {0x82, 0xa1, 't', 0x80, 0xa1, 't', 0x80}, "duplicate key \"t\""},
      {"integer above i64",
       {0x81, 0xa1, 'n', 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "integer out of TOML range"},
  };
  for (const auto& c : cases) {
    auto v = parse_msgpack(c.msgpack);
    ASSERT_TRUE(v) << c.what;
    auto text = emit_toml(*v);
    ASSERT_FALSE(text) << c.what << ": " << *text;
    EXPECT_EQ(text.error(), c.error) << c.what;
  }
  // A key left out (nil) does not count twice.
  Bytes nil_twin = {0x82, 0xa1, 'a', 0xc0, 0xa1, 'a', 0x02};
  EXPECT_EQ(emit_toml(*parse_msgpack(nil_twin)).value(), "a = 2\n");
}

TEST(ValueText, ErrorsAndDebugTextsStayValidUtf8) {
  auto bad = parse_json(as_text(value_fixture("json-error-not-utf8.json")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(utf8::is_valid(bad.error().message)) << bad.error().message;
  EXPECT_NE(bad.error().message.find("\\xbf"), std::string::npos) << bad.error().message;
  auto toml = parse_toml("x = \"\xff\"\n");
  ASSERT_FALSE(toml);
  EXPECT_TRUE(utf8::is_valid(toml.error().message)) << toml.error().message;

  EXPECT_EQ(utf8::debug_quoted(as_text(value_fixture("debug-quoted-invalid-byte.bin"))), "\"\\0\\u{5}\\xff\"");
  EXPECT_EQ(utf8::debug_quoted("caf\xC3\xA9 \xE2\x82"), "\"caf\xC3\xA9 \\xe2\\x82\"");
  EXPECT_EQ(utf8::escape_invalid("ok \xC3\xA9 \xC3"), "ok \xC3\xA9 \\xc3");
}

TEST(ValueConvert, JsonValuesHoldOnlyUtf8Text) {
  Bytes bad_text = {0x81, 0xa1, 'k', 0xa1, 0xff};
  Bytes bad_key = {0x81, 0xa1, 0xff, 0x01};
  for (const Bytes& b : {bad_text, bad_key}) {
    auto v = parse_msgpack(b);
    ASSERT_TRUE(v);
    EXPECT_FALSE(to_json_value(*v));
    auto j = from_msgpack<nlohmann::json>(b);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message, "invalid value: string \"\xEF\xBF\xBD\", expected a string");
  }
  auto nested = from_msgpack<nlohmann::json>(Bytes{0x81, 0xa1, 'k', 0x92, 0x01, 0xa1, 0xff});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().key_path(), "k[1]");
}

TEST(JsonPositions, EveryValueAndKeyKnowsWhereItEnds) {
  auto v =
      parse_json_with_positions("\xEF\xBB\xBF{\"a\\\"b\" : [1, \"x\\\\\"],\n  \"c\":{\"d\":null}, \"a\\\"b\":true}");
  ASSERT_TRUE(v) << v.error().to_string();
  auto at = [](const Value& x) { return std::pair{x.pos.line, x.pos.column}; };
  using P = std::pair<std::uint32_t, std::uint32_t>;
  ASSERT_EQ(v->entries.size(), 3u);
  EXPECT_EQ(at(v->entries[0].first), P(1, 10));  // the key "a\"b", after the byte order mark
  EXPECT_EQ(at(v->entries[0].second.items[0]), P(1, 15));
  EXPECT_EQ(at(v->entries[0].second.items[1]), P(1, 22));
  EXPECT_EQ(at(v->entries[0].second), P(1, 23));
  EXPECT_EQ(at(v->entries[1].second.entries[0].second), P(2, 15));
  EXPECT_EQ(at(v->entries[1].second), P(2, 16));
  EXPECT_EQ(at(v->entries[2].first), P(2, 24));  // a repeated key keeps its own place
  EXPECT_EQ(at(v->entries[2].second), P(2, 29));
  EXPECT_EQ(at(*v), P(2, 30));
  // The plain parser keeps no places.
  EXPECT_EQ(parse_json("[1]")->items[0].pos, SourcePos{});
}

}  // namespace
}  // namespace kestovan::base
