#pragma once
// A format-neutral value tree. Every record read passes through it: the TOML, JSON and
// MessagePack parsers produce it and the record layer reads from it. Writers build it where
// they must (TOML, pretty JSON, hand-written codecs) and the emitters turn it into text or
// bytes; the others write straight into a ValueWriter with the same result. Maps keep their
// entries in order and keep duplicates, so readers can report "duplicate field" whatever the
// source format.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/json_depth.hpp"

namespace kestovan::base {

using Bytes = std::vector<std::uint8_t>;

enum class ValueKind : std::uint8_t {
  Nil,
  Bool,
  Int,   // negative integers
  UInt,  // non-negative integers
  Float,
  String,    // text (UTF-8 is checked by the readers, not the parsers)
  Binary,    // MessagePack bin
  Ext,       // MessagePack ext
  DateTime,  // TOML date-time, held as its text
  Array,
  Map,
};

// Where a value stood in its source text (TOML only); line 0 means unknown.
struct SourcePos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const SourcePos&, const SourcePos&) = default;
};

struct Value {
  ValueKind kind = ValueKind::Nil;
  bool boolean = false;
  bool single_precision = false;  // a 32-bit float: MessagePack writes it as float 32
  std::int8_t ext_type = 0;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0.0;
  std::string text;  // String, Bytes, Ext payload, DateTime
  std::vector<Value> items;
  std::vector<std::pair<Value, Value>> entries;
  SourcePos pos;

  // Defined below, once Value is complete: clang checks the members' default construction
  // at this point, and `entries` holds pairs of the still-incomplete Value.
  Value();

  static Value nil() { return {}; }
  static Value from_bool(bool b);
  static Value from_int(std::int64_t i);
  static Value from_uint(std::uint64_t u);
  static Value from_double(double d);
  static Value from_float(float f);
  static Value from_string(std::string s);
  static Value from_bytes(std::string_view raw);
  static Value array();
  static Value map();

  bool is_nil() const { return kind == ValueKind::Nil; }
  bool is_map() const { return kind == ValueKind::Map; }
  bool is_array() const { return kind == ValueKind::Array; }
  bool is_string() const { return kind == ValueKind::String; }
  bool is_integer() const { return kind == ValueKind::Int || kind == ValueKind::UInt; }

  // Map helpers. `find` returns the first entry whose key is the string `key`.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  void set(std::string key, Value v);  // appends; replaces an existing string key
  void push(Value v) { items.push_back(std::move(v)); }

  friend bool operator==(const Value& a, const Value& b);
};

inline Value::Value() = default;

// A parse failure of one of the formats, with position where the format gives one.
struct ParseError {
  std::string message;
  SourcePos pos;
  std::string to_string() const;
};

// Nesting bound of every form: arrays and maps nest at most kValueDepthLimit deep (the
// outermost one counts); deeper input is refused instead of exhausting the stack.
inline constexpr std::size_t kMsgpackDepthLimit = kValueDepthLimit;

std::expected<Value, ParseError> parse_json(std::string_view text);
// The same, each value (and key) also carrying where it ends in the text: the last character of
// a scalar, the closing bracket of an array or object. For readers whose errors name the place.
std::expected<Value, ParseError> parse_json_with_positions(std::string_view text);
std::expected<Value, ParseError> parse_toml(std::string_view text);
std::expected<Value, ParseError> parse_msgpack(std::span<const std::uint8_t> bytes);
inline std::expected<Value, ParseError> parse_msgpack(const Bytes& bytes) {
  return parse_msgpack(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}
// With another bound, for stored records whose own levels stand above the values they hold.
std::expected<Value, ParseError> parse_msgpack(std::span<const std::uint8_t> bytes, std::size_t depth_limit);

// The direct children of the MessagePack array or map that `bytes` starts with (a map gives
// key, value, key, value, ...), as byte ranges, found without recursion and at any depth, so
// a reader can read each child on its own and stand one it cannot read. Fails on bytes that
// are not an array or map, or end before it does.
std::expected<std::vector<std::span<const std::uint8_t>>, ParseError> msgpack_children(
    std::span<const std::uint8_t> bytes);

// How deeply `v` nests, as the MessagePack reader counts against its bound: each array, map,
// byte string or ext is a level (0 for any other scalar). Walks with a heap stack.
std::size_t value_depth(const Value& v);

// Emitters. JSON keeps map entries in the order they stand; `indent` < 0 is compact. Map
// keys that are not text are written as their JSON text; keys that are arrays or maps fail.
std::expected<std::string, std::string> emit_json(const Value& v, int indent = -1);
Bytes emit_msgpack(const Value& v);
// TOML: the value must be a map. Nil entries are left out (TOML has no null). Fails where
// the result would not read back: keys that are arrays or maps, a key given twice in one
// table, text that is not UTF-8, integers above the signed 64-bit range, null in an array.
std::expected<std::string, std::string> emit_toml(const Value& v);

// Values written as they are made, for writers that have no Value tree to hand. Each writer
// writes what its format's emitter writes for the equal Value (from_int, from_float,
// from_json_value and the like).
class ValueWriter {
 public:
  virtual void nil() = 0;
  virtual void boolean(bool b) = 0;
  virtual void integer(std::int64_t i) = 0;
  virtual void unsigned_integer(std::uint64_t u) = 0;
  virtual void float64(double d) = 0;
  virtual void float32(float f) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void binary(std::string_view raw) = 0;
  // A container of `n` values (a map: n keys, each followed by its value), closed by end().
  virtual void begin_array(std::size_t n) = 0;
  virtual void begin_map(std::size_t n) = 0;
  virtual void end() = 0;
  virtual void value(const Value& v) = 0;
  // As from_json_value would give it, cut at the same depth.
  void json(const nlohmann::json& j) { json_at(j, 0); }

 protected:
  ~ValueWriter() = default;

 private:
  void json_at(const nlohmann::json& j, std::size_t json_depth);
};

// The bytes of emit_msgpack; deepest() is the equal Value's value_depth.
class MsgpackWriter final : public ValueWriter {
 public:
  explicit MsgpackWriter(Bytes& out) : out_(out) {}

  void nil() override { out_.push_back(0xc0); }
  void boolean(bool b) override { out_.push_back(b ? 0xc3 : 0xc2); }
  void integer(std::int64_t i) override;
  void unsigned_integer(std::uint64_t u) override;
  void float64(double d) override;
  void float32(float f) override;
  void string(std::string_view s) override;
  void binary(std::string_view raw) override;
  void begin_array(std::size_t n) override;
  void begin_map(std::size_t n) override;
  void end() override { --depth_; }
  void value(const Value& v) override;

  std::size_t deepest() const { return deepest_; }

 private:
  void level() {
    if (depth_ + 1 > deepest_) deepest_ = depth_ + 1;
  }

  Bytes& out_;
  std::size_t depth_ = 0;  // containers open around the next value
  std::size_t deepest_ = 0;
};

// The text of emit_json(v) (compact). As there, a map key that is no text is written as its
// JSON text, and one that is an array or a map fails the whole text: ok() is then false.
class JsonWriter final : public ValueWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void nil() override { scalar("null"); }
  void boolean(bool b) override { scalar(b ? "true" : "false"); }
  void integer(std::int64_t i) override;
  void unsigned_integer(std::uint64_t u) override;
  void float64(double d) override;
  void float32(float f) override { float64(static_cast<double>(f)); }
  void string(std::string_view s) override;
  void binary(std::string_view raw) override;
  void begin_array(std::size_t n) override;
  void begin_map(std::size_t n) override;
  void end() override;
  void value(const Value& v) override;

  bool ok() const { return ok_; }

 private:
  // Writes the separator before the next value; says whether that value is a map's key.
  bool next();
  void scalar(std::string_view text);

  struct Level {
    bool map;
    std::size_t written;
  };
  std::string& out_;
  std::vector<Level> levels_;
  bool ok_ = true;
};

// The system's JSON value that to_json_value(v) gives, built directly. Where that conversion
// fails (text that is not UTF-8, a map key that is no text), ok() is false.
class JsonValueWriter final : public ValueWriter {
 public:
  explicit JsonValueWriter(nlohmann::json& out) : root_(out) {}

  void nil() override;
  void boolean(bool b) override;
  void integer(std::int64_t i) override;
  void unsigned_integer(std::uint64_t u) override;
  void float64(double d) override;
  void float32(float f) override { float64(static_cast<double>(f)); }
  void string(std::string_view s) override;
  void binary(std::string_view raw) override;
  void begin_array(std::size_t n) override;
  void begin_map(std::size_t n) override;
  void end() override { levels_.pop_back(); }
  void value(const Value& v) override;

  bool ok() const { return ok_; }

 private:
  // Where the next value goes: the root, a new array element or the entry of the key just given.
  nlohmann::json& next();

  struct Level {
    nlohmann::json* container;
    bool map;
    bool at_key = true;
    std::string key;
  };
  nlohmann::json& root_;
  std::vector<Level> levels_;
  bool ok_ = true;
};

// Conversions to and from the system's JSON value type (keys in ascending byte order).
// Every Value is built by a bounded reader or by this conversion, so the code that walks a
// Value by recursion (emitters, comparison, destruction) stays within the bound too: arrays
// and objects nested deeper than kValueDepthLimit below `j` are written as null. Callers that
// must keep everything refuse such a value first (json_depth).
Value from_json_value(const nlohmann::json& j);
// Fails on map keys that are not strings and on text that is not UTF-8.
std::expected<nlohmann::json, std::string> to_json_value(const Value& v);

}  // namespace kestovan::base
