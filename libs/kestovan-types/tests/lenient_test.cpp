#include "kestovan/types/lenient.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace kestovan::types {
namespace {

using base::Value;
using base::ValueKind;

Value of_kind(ValueKind k, std::string text = {}) {
  Value v;
  v.kind = k;
  v.text = std::move(text);
  return v;
}

Value strings(std::initializer_list<std::string> items) {
  Value a = Value::array();
  for (const auto& s : items) a.push(Value::from_string(s));
  return a;
}

Value table_of(std::initializer_list<std::pair<std::string, Value>> entries) {
  Value m = Value::map();
  for (const auto& [k, v] : entries) m.entries.emplace_back(Value::from_string(k), v);
  return m;
}

struct KindCase {
  const char* name;
  Value value;
  bool list_fails;
  bool map_fails;
};

std::vector<KindCase> scalar_kinds() {
  return {
      {"string", Value::from_string("alpha, beta"), false, false},
      {"integer", Value::from_int(5), false, false},
      {"negative", Value::from_int(-5), false, false},
      {"float", Value::from_double(1.5), false, false},
      {"boolean", Value::from_bool(true), false, false},
      {"datetime", of_kind(ValueKind::DateTime, "1979-05-27T07:32:00Z"), false, false},
      {"nil", Value::nil(), false, false},
      {"bin", Value::from_bytes("\x01\x02"), true, true},
      {"ext", of_kind(ValueKind::Ext, "x"), true, true},
  };
}

TEST(LenientTest, ListReaderByValueKind) {
  for (const auto& c : scalar_kinds()) {
    std::vector<std::string> out{"stale"};
    auto r = vec_lenient(c.value, out);
    if (c.list_fails) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message.find("expected " + std::string(kVecLenientExpected)), std::string::npos);
      EXPECT_TRUE(r.error().message.starts_with("invalid type: ")) << r.error().message;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }

  std::vector<std::string> out;
  ASSERT_TRUE(vec_lenient(strings({"a", "b", "c"}), out));
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(vec_lenient(table_of({{"x", Value::from_string("y")}}), out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(vec_lenient(Value::array(), out));
  EXPECT_TRUE(out.empty());

  Value mixed = strings({"a", "b"});
  mixed.push(Value::from_uint(5));
  auto bad = vec_lenient(mixed, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(bad.error().key_path(), "[2]");
}

TEST(LenientTest, MapReaderByValueKind) {
  using Map = std::map<std::string, nlohmann::json>;
  for (const auto& c : scalar_kinds()) {
    Map out{{"stale", 1}};
    auto r = map_lenient(c.value, out);
    if (c.map_fails) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message.find("expected " + std::string(kMapLenientExpected)), std::string::npos);
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
  Map out;
  ASSERT_TRUE(map_lenient(strings({"a"}), out));
  EXPECT_TRUE(out.empty());

  Value dup = table_of({{"k", Value::from_uint(1)}, {"j", Value::from_bool(true)}, {"k", Value::from_uint(2)}});
  ASSERT_TRUE(map_lenient(dup, out));
  EXPECT_EQ(out, (Map{{"k", 2}, {"j", true}}));  // a later entry replaces the earlier one

  std::map<std::string, std::string> typed;
  auto bad = map_lenient(table_of({{"ok", Value::from_string("v")}, {"bad", Value::from_uint(3)}}), typed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().key_path(), "bad");

  Value int_key = Value::map();
  int_key.entries.emplace_back(Value::from_uint(1), Value::from_string("v"));
  EXPECT_FALSE(map_lenient(int_key, typed));
}

TEST(LenientTest, PolicyShorthandInAnyCase) {
  struct Case {
    std::string text;
    ExecSecurityMode mode;
  };
  for (const auto& c : std::vector<Case>{{"FULL", ExecSecurityMode::Full},
                                         {"Allow", ExecSecurityMode::Full},
                                         {"ALL", ExecSecurityMode::Full},
                                         {"unrestricted", ExecSecurityMode::Full},
                                         {"None", ExecSecurityMode::Deny},
                                         {"DISABLED", ExecSecurityMode::Deny},
                                         {"Restricted", ExecSecurityMode::Allowlist},
                                         {"allowlist", ExecSecurityMode::Allowlist}}) {
    std::optional<ExecPolicy> out;
    ASSERT_TRUE(exec_policy_lenient(Value::from_string(c.text), out)) << c.text;
    ASSERT_TRUE(out);
    ExecPolicy expected;
    expected.mode = c.mode;
    EXPECT_EQ(*out, expected) << c.text;
  }
}

TEST(LenientTest, PolicyShorthandErrorsShowLowerCasedUntrimmedText) {
  const std::string list =
      "one of `deny`, `none`, `disabled`, `allowlist`, `restricted`, `full`, `allow`, `all`, `unrestricted`";
  for (const auto& [given, shown] :
       std::vector<std::pair<std::string, std::string>>{{" full", " full"}, {"Yes", "yes"}, {"ÉCHEC", "échec"}}) {
    std::optional<ExecPolicy> out;
    auto r = exec_policy_lenient(Value::from_string(given), out);
    ASSERT_FALSE(r) << given;
    EXPECT_EQ(r.error().message, "unknown variant `" + shown + "`, expected " + list);
    EXPECT_FALSE(out);
  }
}

TEST(LenientTest, PolicyTableForm) {
  std::optional<ExecPolicy> out;
  ASSERT_TRUE(exec_policy_lenient(Value::map(), out));
  EXPECT_EQ(out, ExecPolicy{});

  Value t = table_of({{"mode", Value::from_string("deny")},
                      {"shell_path_guard", Value::from_string("warn")},
                      {"colour", Value::from_string("blue")}});
  ASSERT_TRUE(exec_policy_lenient(t, out));
  ExecPolicy expected;
  expected.mode = ExecSecurityMode::Deny;
  expected.shell_path_guard = ShellPathGuardMode::Warn;
  EXPECT_EQ(out, expected);

  ASSERT_TRUE(exec_policy_lenient(table_of({{"mode", Value::from_string("allow")}}), out));
  EXPECT_EQ(out->mode, ExecSecurityMode::Full);

  // The table's mode is case-sensitive, unlike the shorthand.
  auto cased = exec_policy_lenient(table_of({{"mode", Value::from_string("Full")}}), out);
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error().message,
            "unknown variant `Full`, expected one of `deny`, `disabled`, `none`, `allowlist`, `restricted`, "
            "`all`, `allow`, `full`, `unrestricted`");
  EXPECT_EQ(cased.error().key_path(), "mode");

  auto dup = exec_policy_lenient(
      table_of({{"timeout_secs", Value::from_uint(1)}, {"timeout_secs", Value::from_uint(2)}}), out);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `timeout_secs`");

  // Lists inside the policy are plain, not lenient.
  auto loose = exec_policy_lenient(table_of({{"safe_bins", Value::from_string("ls")}}), out);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().key_path(), "safe_bins");
}

TEST(LenientTest, PolicyOtherKinds) {
  std::optional<ExecPolicy> out = ExecPolicy{};
  ASSERT_TRUE(exec_policy_lenient(Value::nil(), out));
  EXPECT_FALSE(out);

  for (const auto& v : {Value::from_uint(5), Value::from_bool(true), Value::from_double(2.0), strings({"full"}),
                        Value::from_bytes("full"), of_kind(ValueKind::Ext, "x")}) {
    auto r = exec_policy_lenient(v, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with(
        ", expected a string shorthand (\"allow\", \"deny\", \"full\", \"allowlist\") or an ExecPolicy table"))
        << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with("invalid type: "));
  }
}

}  // namespace
}  // namespace kestovan::types
