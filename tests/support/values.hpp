#pragma once
// Small value builders the libraries' tests share: hex views of bytes, repeated text,
// timestamps and records read from TOML that must read.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"
#include "kestovan/base/time.hpp"

namespace kestovan::test {

inline std::string hex(const base::Bytes& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

inline base::Bytes unhex(std::string_view h) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An RFC 3339 text the test knows to be valid.
inline base::Timestamp timestamp(std::string_view text) {
  auto t = base::Timestamp::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(base::Timestamp{});
}

// The kind of every value in `j`, which equality leaves out (5 equals 5u).
inline std::string json_kinds(const nlohmann::json& j) {
  std::string out = std::to_string(static_cast<int>(j.type()));
  if (j.is_structured()) {
    out += '(';
    for (const auto& e : j) out += json_kinds(e) + ',';
    out += ')';
  }
  return out;
}

// Written straight into a writer, `t` gives the bytes and text its Value trees give, and the
// MessagePack writer counts that tree's depth.
template <class T>
void expect_direct_writes_are_the_trees(const T& t) {
  const base::Value tree = base::to_value(t, base::Format::MsgPack);
  base::Bytes direct;
  base::MsgpackWriter w(direct);
  base::emit_value(w, t, base::WriteCtx{base::Format::MsgPack});
  EXPECT_EQ(hex(direct), hex(base::emit_msgpack(tree)));
  EXPECT_EQ(w.deepest(), base::value_depth(tree));
  const auto text = base::emit_json(base::to_value(t, base::Format::Json));
  std::string direct_text;
  base::JsonWriter j(direct_text);
  base::emit_value(j, t, base::WriteCtx{base::Format::Json});
  EXPECT_EQ(j.ok(), text.has_value());
  if (text) {
    EXPECT_EQ(direct_text, *text);
  }
  const auto value = base::to_json_value(base::to_value(t, base::Format::Json));
  nlohmann::json direct_value;
  base::JsonValueWriter v(direct_value);
  base::emit_value(v, t, base::WriteCtx{base::Format::Json});
  EXPECT_EQ(v.ok(), value.has_value());
  if (value) {
    EXPECT_EQ(direct_value.dump(), value->dump());  // not ==: a NaN is equal to no value
    EXPECT_EQ(json_kinds(direct_value), json_kinds(*value));
  }
}

// A record read from TOML that the test expects to read; a failure is reported with the
// reader's text and gives the default record.
template <class T>
T read_toml(std::string_view toml) {
  auto r = base::from_toml<T>(toml);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : T{};
}

}  // namespace kestovan::test
