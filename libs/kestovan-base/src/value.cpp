#include "kestovan/base/value.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>

#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::base {

// toml++ (a compiled library) refuses arrays and inline tables nested deeper than this; the
// bound of every form stays within it so that whatever is written as TOML reads back.
static_assert(TOML_MAX_NESTED_VALUES >= kValueDepthLimit);

namespace {
// Parse errors quote the input; bytes that are not UTF-8 are shown escaped so the message
// itself stays valid text.
std::unexpected<ParseError> parse_failure(std::string_view message, SourcePos pos = {}) {
  return std::unexpected(ParseError{utf8::escape_invalid(message), pos});
}
}  // namespace

Value Value::from_bool(bool b) {
  Value v;
  v.kind = ValueKind::Bool;
  v.boolean = b;
  return v;
}

Value Value::from_int(std::int64_t i) {
  if (i >= 0) return from_uint(static_cast<std::uint64_t>(i));
  Value v;
  v.kind = ValueKind::Int;
  v.int_value = i;
  return v;
}

Value Value::from_uint(std::uint64_t u) {
  Value v;
  v.kind = ValueKind::UInt;
  v.uint_value = u;
  return v;
}

Value Value::from_double(double d) {
  Value v;
  v.kind = ValueKind::Float;
  v.float_value = d;
  return v;
}

Value Value::from_float(float f) {
  Value v = from_double(static_cast<double>(f));
  v.single_precision = true;
  return v;
}

Value Value::from_string(std::string s) {
  Value v;
  v.kind = ValueKind::String;
  v.text = std::move(s);
  return v;
}

Value Value::from_bytes(std::string_view raw) {
  Value v;
  v.kind = ValueKind::Binary;
  v.text.assign(raw);
  return v;
}

Value Value::array() {
  Value v;
  v.kind = ValueKind::Array;
  return v;
}

Value Value::map() {
  Value v;
  v.kind = ValueKind::Map;
  return v;
}

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, val] : entries)
    if (k.kind == ValueKind::String && k.text == key) return &val;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  for (auto& [k, val] : entries)
    if (k.kind == ValueKind::String && k.text == key) return &val;
  return nullptr;
}

void Value::set(std::string key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  entries.emplace_back(from_string(std::move(key)), std::move(v));
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValueKind::Nil:
      return true;
    case ValueKind::Bool:
      return a.boolean == b.boolean;
    case ValueKind::Int:
      return a.int_value == b.int_value;
    case ValueKind::UInt:
      return a.uint_value == b.uint_value;
    case ValueKind::Float:
      return a.float_value == b.float_value;
    case ValueKind::String:
    case ValueKind::Binary:
    case ValueKind::DateTime:
      return a.text == b.text;
    case ValueKind::Ext:
      return a.ext_type == b.ext_type && a.text == b.text;
    case ValueKind::Array:
      return a.items == b.items;
    case ValueKind::Map:
      return a.entries == b.entries;
  }
  return false;
}

std::string ParseError::to_string() const {
  if (pos.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

// ---------------------------------------------------------------- JSON parsing

namespace {

class JsonSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;
  bool too_deep = false;

  bool null() override { return put(Value::nil()); }
  bool boolean(bool b) override { return put(Value::from_bool(b)); }
  bool number_integer(number_integer_t i) override { return put(Value::from_int(i)); }
  bool number_unsigned(number_unsigned_t u) override { return put(Value::from_uint(u)); }
  bool number_float(number_float_t d, const string_t&) override { return put(Value::from_double(d)); }
  bool string(string_t& s) override { return put(Value::from_string(std::move(s))); }
  bool binary(binary_t& b) override {
    return put(Value::from_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  }
  bool start_object(std::size_t) override { return open(Value::map()); }
  bool key(string_t& k) override {
    pending_key_ = Value::from_string(std::move(k));
    has_key_ = true;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  struct Frame {
    Value value;
    Value key;
  };
  std::vector<Frame> stack_;
  Value pending_key_;
  bool has_key_ = false;

  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind == ValueKind::Map) {
      top.value.entries.emplace_back(std::move(pending_key_), std::move(v));
      has_key_ = false;
    } else {
      top.value.items.push_back(std::move(v));
    }
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= kValueDepthLimit) {
      too_deep = true;
      return false;
    }
    Frame f{std::move(v), {}};
    if (has_key_) {
      f.key = std::move(pending_key_);
      has_key_ = false;
    }
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!stack_.empty() && stack_.back().value.kind == ValueKind::Map) {
      pending_key_ = std::move(f.key);
      has_key_ = true;
    }
    return put(std::move(f.value));
  }
};

// nlohmann reports "... at line L, column C: ..."; pull the position out for our own form.
SourcePos position_from_message(const std::string& msg) {
  SourcePos pos;
  auto at = msg.find("at line ");
  if (at == std::string::npos) return pos;
  unsigned line = 0, col = 0;
  if (std::sscanf(msg.c_str() + at, "at line %u, column %u", &line, &col) == 2) {
    pos.line = line;
    pos.column = col;
  }
  return pos;
}

}  // namespace

std::expected<Value, ParseError> parse_json(std::string_view text) {
  JsonSax sax;
  try {
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
    if (sax.too_deep) return parse_failure("recursion limit exceeded");
    if (!ok) {
      std::string msg = sax.error;
      SourcePos pos = position_from_message(msg);
      // Keep only nlohmann's explanation after the position, which is what a user needs.
      if (auto colon = msg.find(": ", msg.find("at line ")); pos.line && colon != std::string::npos)
        msg = msg.substr(colon + 2);
      return parse_failure(msg, pos);
    }
    return std::move(sax.root);
  } catch (const std::exception& e) {
    // Allocation failures and the like: no exception leaves a parser.
    return parse_failure(e.what());
  }
}

// ---------------------------------------------------------------- JSON value positions

namespace {

// Gives every value of a tree parsed from `text` the place where it ends in the text (the
// last character of a scalar, the closing bracket of an array or object; keys likewise), as
// line and 1-based column. The text is valid JSON and the tree is what parsing it gave, so
// the two are walked side by side. Recursion is bounded by the parser's depth limit.
class JsonPositions {
 public:
  explicit JsonPositions(std::string_view text) : t_(text) {
    if (t_.starts_with("\xEF\xBB\xBF")) at_ = 3;  // the byte order mark the parser skips
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < t_.size(); ++i)
      if (t_[i] == '\n') line_starts_.push_back(i + 1);
  }

  void value(Value& v) {
    skip_space();
    if (at_ >= t_.size()) return;
    switch (t_[at_]) {
      case '{':
        ++at_;
        for (auto& [key, val] : v.entries) {
          skip_space();
          if (at_ < t_.size() && t_[at_] == ',') ++at_;
          skip_space();
          string_token(key);
          skip_space();
          if (at_ < t_.size() && t_[at_] == ':') ++at_;
          value(val);
        }
        close('}', v);
        return;
      case '[':
        ++at_;
        for (auto& item : v.items) {
          skip_space();
          if (at_ < t_.size() && t_[at_] == ',') ++at_;
          value(item);
        }
        close(']', v);
        return;
      case '"':
        string_token(v);
        return;
      default:
        while (at_ < t_.size() && std::string_view(",]} \t\r\n").find(t_[at_]) == std::string_view::npos) ++at_;
        v.pos = pos_of(at_ - 1);
        return;
    }
  }

 private:
  std::string_view t_;
  std::size_t at_ = 0;
  std::vector<std::size_t> line_starts_;

  void skip_space() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\r' || t_[at_] == '\n')) ++at_;
  }
  void string_token(Value& v) {
    if (at_ >= t_.size() || t_[at_] != '"') return;
    for (++at_; at_ < t_.size() && t_[at_] != '"'; ++at_)
      if (t_[at_] == '\\') ++at_;
    v.pos = pos_of(at_);
    ++at_;
  }
  void close(char bracket, Value& v) {
    skip_space();
    if (at_ < t_.size() && t_[at_] == bracket) {
      v.pos = pos_of(at_);
      ++at_;
    }
  }
  SourcePos pos_of(std::size_t offset) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const std::size_t line = static_cast<std::size_t>(it - line_starts_.begin());
    const std::size_t column = offset - line_starts_[line - 1] + 1;
    return SourcePos{static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column)};
  }
};

}  // namespace

std::expected<Value, ParseError> parse_json_with_positions(std::string_view text) {
  auto v = parse_json(text);
  if (v) JsonPositions(text).value(*v);
  return v;
}

// ---------------------------------------------------------------- TOML parsing

namespace {

SourcePos pos_of(const toml::source_region& r) {
  return SourcePos{static_cast<std::uint32_t>(r.begin.line), static_cast<std::uint32_t>(r.begin.column)};
}

// toml++ builds tables from dotted keys and headers without a depth bound and frees its tree
// recursively, so some ten thousand key parts overflow the stack, even in text that then
// fails to parse. This scan estimates the nesting of a document from above (at most about
// twice the true depth) without recursing past its bound, so such text is refused before
// toml++ sees it; the exact bound is applied while converting. toml++ stops at the first
// error, so the scan need only be exact for text that is valid up to that point.
class TomlDepthScan {
 public:
  TomlDepthScan(std::string_view s, std::size_t bound) : s_(s), bound_(bound) {}

  // False when the document may nest deeper than the bound.
  bool within_bound() {
    std::size_t table_depth = 1;  // the root table
    while (skip_blank(), i_ < s_.size()) {
      const std::size_t start = i_;
      if (s_[i_] == '[') {
        ++i_;
        const bool table_array = i_ < s_.size() && s_[i_] == '[';
        if (table_array) ++i_;
        // A part may also name an array of tables, which adds a level of its own.
        table_depth = 1 + 2 * key() + (table_array ? 1 : 0);
        if (table_depth > bound_) return false;
      } else {
        const std::size_t inner = table_depth + key();
        if (inner > bound_) return false;
        if (i_ < s_.size() && s_[i_] == '=') {
          ++i_;
          if (!value(inner)) return false;
        }
      }
      skip_line();
      if (i_ == start) ++i_;
    }
    return true;
  }

 private:
  std::string_view s_;
  std::size_t bound_;
  std::size_t i_ = 0;

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  static bool bare(char c) { return std::string_view(" \t\r\n.=[]{}\"'#,").find(c) == std::string_view::npos; }

  void skip_spaces() {
    while (at(' ') || at('\t')) ++i_;
  }
  // White space, line ends and comments.
  void skip_blank() {
    for (;;) {
      skip_spaces();
      if (at('\r') || at('\n')) {
        ++i_;
      } else if (at('#')) {
        skip_line();
      } else {
        return;
      }
    }
  }
  void skip_line() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    if (i_ < s_.size()) ++i_;
  }
  void string() {
    const char q = s_[i_];
    const std::string_view triple = q == '"' ? "\"\"\"" : "'''";
    if (s_.substr(i_, 3) == triple) {
      for (i_ += 3; i_ < s_.size(); ++i_) {
        if (q == '"' && s_[i_] == '\\') {
          ++i_;
        } else if (s_.substr(i_, 3) == triple) {
          // Up to two more quotes right before the closing ones belong to the text.
          std::size_t run = 0;
          while (run < 5 && i_ + run < s_.size() && s_[i_ + run] == q) ++run;
          i_ += run;
          return;
        }
      }
      return;
    }
    for (++i_; i_ < s_.size() && s_[i_] != '\n'; ++i_) {
      if (q == '"' && s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == q) {
        ++i_;
        return;
      }
    }
  }
  // A dotted key; returns its number of parts.
  std::size_t key() {
    std::size_t parts = 0;
    for (;;) {
      skip_spaces();
      if (at('"') || at('\'')) {
        string();
      } else if (i_ < s_.size() && bare(s_[i_])) {
        while (i_ < s_.size() && bare(s_[i_])) ++i_;
      } else {
        return parts;
      }
      ++parts;
      skip_spaces();
      if (!at('.')) return parts;
      ++i_;
    }
  }
  // One value held by `depth` containers.
  bool value(std::size_t depth) {
    skip_spaces();
    if (at('"') || at('\'')) {
      string();
      return true;
    }
    const bool array = at('[');
    if (!array && !at('{')) {
      while (i_ < s_.size() && std::string_view(",]}\n#").find(s_[i_]) == std::string_view::npos) ++i_;
      return true;
    }
    if (depth + 1 > bound_) return false;
    const char close = array ? ']' : '}';
    for (++i_;;) {
      skip_blank();
      if (i_ >= s_.size()) return true;
      if (at(close)) {
        ++i_;
        return true;
      }
      const std::size_t start = i_;
      if (at(',')) {
        ++i_;
      } else if (array) {
        if (!value(depth + 1)) return false;
      } else {
        const std::size_t inner = depth + 1 + key();
        if (inner > bound_) return false;
        if (at('=')) {
          ++i_;
          if (!value(inner)) return false;
        }
      }
      if (i_ == start) ++i_;
    }
  }
};

class TomlConverter {
 public:
  std::optional<ParseError> error;

  // `depth` counts the tables and arrays around `node`.
  Value convert(const toml::node& node, std::size_t depth) {
    Value v;
    if (error) return v;
    const bool container = node.type() == toml::node_type::table || node.type() == toml::node_type::array;
    if (container && depth >= kValueDepthLimit) {
      error = ParseError{"nesting depth limit exceeded", pos_of(node.source())};
      return v;
    }
    switch (node.type()) {
      case toml::node_type::table: {
        v = Value::map();
        const auto& table = *node.as_table();
        struct Item {
          SourcePos pos;
          const toml::key* key;
          const toml::node* node;
        };
        std::vector<Item> items;
        for (const auto& [k, child] : table) items.push_back({pos_of(k.source()), &k, &child});
        // toml++ keeps tables sorted by key; restore document order so "first error" means
        // the first one a reader of the file would meet.
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
          return std::tie(a.pos.line, a.pos.column) < std::tie(b.pos.line, b.pos.column);
        });
        for (const auto& it : items) {
          Value key = Value::from_string(std::string(it.key->str()));
          key.pos = it.pos;
          v.entries.emplace_back(std::move(key), convert(*it.node, depth + 1));
        }
        break;
      }
      case toml::node_type::array:
        v = Value::array();
        for (const auto& child : *node.as_array()) v.items.push_back(convert(child, depth + 1));
        break;
      case toml::node_type::string:
        v = Value::from_string(std::string(node.as_string()->get()));
        break;
      case toml::node_type::integer:
        v = Value::from_int(node.as_integer()->get());
        break;
      case toml::node_type::floating_point:
        v = Value::from_double(node.as_floating_point()->get());
        break;
      case toml::node_type::boolean:
        v = Value::from_bool(node.as_boolean()->get());
        break;
      case toml::node_type::date:
      case toml::node_type::time:
      case toml::node_type::date_time: {
        std::ostringstream out;
        if (auto* d = node.as_date())
          out << d->get();
        else if (auto* t = node.as_time())
          out << t->get();
        else
          out << node.as_date_time()->get();
        v.kind = ValueKind::DateTime;
        v.text = out.str();
        break;
      }
      default:
        break;
    }
    v.pos = pos_of(node.source());
    return v;
  }
};

}  // namespace

std::expected<Value, ParseError> parse_toml(std::string_view text) {
  try {
    if (!TomlDepthScan(text, 2 * kValueDepthLimit + 8).within_bound())
      return parse_failure("nesting depth limit exceeded");
    toml::table table = toml::parse(text);
    TomlConverter converter;
    Value v = converter.convert(table, 0);
    if (converter.error) return parse_failure(converter.error->message, converter.error->pos);
    return v;
  } catch (const toml::parse_error& e) {
    return parse_failure(e.description(), pos_of(e.source()));
  } catch (const std::exception& e) {
    return parse_failure(e.what());
  }
}

// ---------------------------------------------------------------- MessagePack parsing

namespace {

class MsgpackReader {
 public:
  explicit MsgpackReader(std::span<const std::uint8_t> b, std::size_t limit = kValueDepthLimit)
      : bytes_(b), limit_(limit) {}

  // `depth` counts the arrays and maps around the value.
  std::expected<Value, ParseError> read(std::size_t depth) {
    std::uint8_t tag;
    if (!byte(tag)) return eof();
    if (tag <= 0x7f) return Value::from_uint(tag);
    if (tag >= 0xe0) return Value::from_int(static_cast<std::int8_t>(tag));
    if ((tag & 0xf0) == 0x80) return read_map(tag & 0x0f, depth);
    if ((tag & 0xf0) == 0x90) return read_array(tag & 0x0f, depth);
    if ((tag & 0xe0) == 0xa0) return read_str(tag & 0x1f);
    std::uint64_t n = 0;
    switch (tag) {
      case 0xc0:
        return Value::nil();
      case 0xc2:
        return Value::from_bool(false);
      case 0xc3:
        return Value::from_bool(true);
      case 0xc4:
        if (!uint_be(1, n)) return eof();
        return read_bin(n, depth);
      case 0xc5:
        if (!uint_be(2, n)) return eof();
        return read_bin(n, depth);
      case 0xc6:
        if (!uint_be(4, n)) return eof();
        return read_bin(n, depth);
      case 0xc7:
        if (!uint_be(1, n)) return eof();
        return read_ext(n, depth);
      case 0xc8:
        if (!uint_be(2, n)) return eof();
        return read_ext(n, depth);
      case 0xc9:
        if (!uint_be(4, n)) return eof();
        return read_ext(n, depth);
      case 0xca: {
        if (!uint_be(4, n)) return eof();
        auto bits = static_cast<std::uint32_t>(n);
        float f;
        std::memcpy(&f, &bits, 4);
        return Value::from_float(f);
      }
      case 0xcb: {
        if (!uint_be(8, n)) return eof();
        double d;
        std::memcpy(&d, &n, 8);
        return Value::from_double(d);
      }
      case 0xcc:
        if (!uint_be(1, n)) return eof();
        return Value::from_uint(n);
      case 0xcd:
        if (!uint_be(2, n)) return eof();
        return Value::from_uint(n);
      case 0xce:
        if (!uint_be(4, n)) return eof();
        return Value::from_uint(n);
      case 0xcf:
        if (!uint_be(8, n)) return eof();
        return Value::from_uint(n);
      case 0xd0:
        if (!uint_be(1, n)) return eof();
        return Value::from_int(static_cast<std::int8_t>(n));
      case 0xd1:
        if (!uint_be(2, n)) return eof();
        return Value::from_int(static_cast<std::int16_t>(n));
      case 0xd2:
        if (!uint_be(4, n)) return eof();
        return Value::from_int(static_cast<std::int32_t>(n));
      case 0xd3:
        if (!uint_be(8, n)) return eof();
        return Value::from_int(static_cast<std::int64_t>(n));
      case 0xd4:
        return read_ext(1, depth);
      case 0xd5:
        return read_ext(2, depth);
      case 0xd6:
        return read_ext(4, depth);
      case 0xd7:
        return read_ext(8, depth);
      case 0xd8:
        return read_ext(16, depth);
      case 0xd9:
        if (!uint_be(1, n)) return eof();
        return read_str(n);
      case 0xda:
        if (!uint_be(2, n)) return eof();
        return read_str(n);
      case 0xdb:
        if (!uint_be(4, n)) return eof();
        return read_str(n);
      case 0xdc:
        if (!uint_be(2, n)) return eof();
        return read_array(n, depth);
      case 0xdd:
        if (!uint_be(4, n)) return eof();
        return read_array(n, depth);
      case 0xde:
        if (!uint_be(2, n)) return eof();
        return read_map(n, depth);
      case 0xdf:
        if (!uint_be(4, n)) return eof();
        return read_map(n, depth);
      default:
        return fail(fmt::format("invalid MessagePack marker 0x{:02x}", tag));
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t limit_;
  std::size_t at_ = 0;

  std::size_t left() const { return bytes_.size() - at_; }
  static std::unexpected<ParseError> fail(std::string m) { return std::unexpected(ParseError{std::move(m), {}}); }
  static std::unexpected<ParseError> eof() { return fail("unexpected end of MessagePack data"); }
  static std::unexpected<ParseError> too_deep() { return fail("MessagePack nesting depth limit exceeded"); }
  bool byte(std::uint8_t& b) {
    if (left() < 1) return false;
    b = bytes_[at_++];
    return true;
  }
  bool uint_be(int width, std::uint64_t& out) {
    if (left() < static_cast<std::size_t>(width)) return false;
    out = 0;
    for (int i = 0; i < width; ++i) out = (out << 8) | bytes_[at_++];
    return true;
  }
  std::expected<Value, ParseError> raw(ValueKind kind, std::uint64_t n) {
    if (n > left()) return eof();
    Value v;
    v.kind = kind;
    v.text.assign(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return v;
  }
  std::expected<Value, ParseError> read_str(std::uint64_t n) { return raw(ValueKind::String, n); }
  // JSON and TOML write byte strings as arrays of numbers, a level of their own.
  std::expected<Value, ParseError> read_bin(std::uint64_t n, std::size_t depth) {
    if (depth >= limit_) return too_deep();
    return raw(ValueKind::Binary, n);
  }
  std::expected<Value, ParseError> read_ext(std::uint64_t n, std::size_t depth) {
    if (depth >= limit_) return too_deep();
    std::uint8_t type;
    if (!byte(type)) return eof();
    auto v = raw(ValueKind::Ext, n);
    if (v) v->ext_type = static_cast<std::int8_t>(type);
    return v;
  }
  std::expected<Value, ParseError> read_array(std::uint64_t n, std::size_t depth) {
    if (depth >= limit_) return too_deep();
    // Every element takes at least one byte: a count beyond what is left is a truncation.
    // Nothing is reserved from the count: nested counts would each reserve for the whole
    // rest of the input, so the elements grow the vector as they arrive.
    if (n > left()) return eof();
    Value v = Value::array();
    for (std::uint64_t i = 0; i < n; ++i) {
      auto item = read(depth + 1);
      if (!item) return item;
      v.items.push_back(std::move(*item));
    }
    return v;
  }
  std::expected<Value, ParseError> read_map(std::uint64_t n, std::size_t depth) {
    if (depth >= limit_) return too_deep();
    if (n > left() / 2) return eof();
    Value v = Value::map();
    for (std::uint64_t i = 0; i < n; ++i) {
      auto k = read(depth + 1);
      if (!k) return k;
      auto val = read(depth + 1);
      if (!val) return val;
      v.entries.emplace_back(std::move(*k), std::move(*val));
    }
    return v;
  }
};

}  // namespace

std::expected<Value, ParseError> parse_msgpack(std::span<const std::uint8_t> bytes) {
  return parse_msgpack(bytes, kValueDepthLimit);
}

std::expected<Value, ParseError> parse_msgpack(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  try {
    MsgpackReader reader(bytes, depth_limit);
    return reader.read(0);
  } catch (const std::exception& e) {
    return parse_failure(e.what());
  }
}

namespace {

// Walks MessagePack values without building them: `pending` counts the values still to be
// stepped over, and every value takes at least one byte, so the walk is linear in the input.
class MsgpackSkipper {
 public:
  explicit MsgpackSkipper(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::size_t at() const { return at_; }

  // Reads the header of the array or map at the current position: its number of children.
  std::optional<std::uint64_t> container_header() {
    std::uint8_t tag;
    if (!byte(tag)) return std::nullopt;
    std::uint64_t n = 0;
    if ((tag & 0xf0) == 0x90) return tag & 0x0f;
    if ((tag & 0xf0) == 0x80) return 2 * static_cast<std::uint64_t>(tag & 0x0f);
    switch (tag) {
      case 0xdc:
        return uint_be(2, n) ? std::optional(n) : std::nullopt;
      case 0xdd:
        return uint_be(4, n) ? std::optional(n) : std::nullopt;
      case 0xde:
        return uint_be(2, n) ? std::optional(2 * n) : std::nullopt;
      case 0xdf:
        return uint_be(4, n) ? std::optional(2 * n) : std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // Steps over one whole value; false when the bytes end first or hold an invalid marker.
  bool skip_value() {
    std::uint64_t pending = 1;
    while (pending > 0) {
      --pending;
      std::uint8_t tag;
      if (!byte(tag)) return false;
      if (tag <= 0x7f || tag >= 0xe0 || tag == 0xc0 || tag == 0xc2 || tag == 0xc3) continue;
      std::uint64_t n = 0;
      if ((tag & 0xf0) == 0x80) {
        pending += 2 * static_cast<std::uint64_t>(tag & 0x0f);
      } else if ((tag & 0xf0) == 0x90) {
        pending += tag & 0x0f;
      } else if ((tag & 0xe0) == 0xa0) {
        if (!skip(tag & 0x1f)) return false;
      } else {
        switch (tag) {
          case 0xc4:
          case 0xd9:
            if (!uint_be(1, n) || !skip(n)) return false;
            break;
          case 0xc5:
          case 0xda:
            if (!uint_be(2, n) || !skip(n)) return false;
            break;
          case 0xc6:
          case 0xdb:
            if (!uint_be(4, n) || !skip(n)) return false;
            break;
          case 0xc7:
            if (!uint_be(1, n) || !skip(n + 1)) return false;
            break;
          case 0xc8:
            if (!uint_be(2, n) || !skip(n + 1)) return false;
            break;
          case 0xc9:
            if (!uint_be(4, n) || !skip(n + 1)) return false;
            break;
          case 0xca:
          case 0xd2:
          case 0xce:
            if (!skip(4)) return false;
            break;
          case 0xcb:
          case 0xcf:
          case 0xd3:
            if (!skip(8)) return false;
            break;
          case 0xcc:
          case 0xd0:
            if (!skip(1)) return false;
            break;
          case 0xcd:
          case 0xd1:
            if (!skip(2)) return false;
            break;
          case 0xd4:
            if (!skip(2)) return false;
            break;
          case 0xd5:
            if (!skip(3)) return false;
            break;
          case 0xd6:
            if (!skip(5)) return false;
            break;
          case 0xd7:
            if (!skip(9)) return false;
            break;
          case 0xd8:
            if (!skip(17)) return false;
            break;
          case 0xdc:
            if (!uint_be(2, n)) return false;
            pending += n;
            break;
          case 0xdd:
            if (!uint_be(4, n)) return false;
            pending += n;
            break;
          case 0xde:
            if (!uint_be(2, n)) return false;
            pending += 2 * n;
            break;
          case 0xdf:
            if (!uint_be(4, n)) return false;
            pending += 2 * n;
            break;
          default:
            return false;
        }
      }
      // Each pending value needs a byte of its own: more than are left is a truncation.
      if (pending > bytes_.size() - at_) return false;
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;

  bool byte(std::uint8_t& b) {
    if (at_ >= bytes_.size()) return false;
    b = bytes_[at_++];
    return true;
  }
  bool uint_be(int width, std::uint64_t& out) {
    if (bytes_.size() - at_ < static_cast<std::size_t>(width)) return false;
    out = 0;
    for (int i = 0; i < width; ++i) out = (out << 8) | bytes_[at_++];
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > bytes_.size() - at_) return false;
    at_ += static_cast<std::size_t>(n);
    return true;
  }
};

}  // namespace

std::expected<std::vector<std::span<const std::uint8_t>>, ParseError> msgpack_children(
    std::span<const std::uint8_t> bytes) {
  MsgpackSkipper skipper(bytes);
  auto count = skipper.container_header();
  if (!count) {
    if (bytes.empty()) return parse_failure("unexpected end of MessagePack data");
    return parse_failure("expected a MessagePack array or map");
  }
  if (*count > bytes.size() - skipper.at()) return parse_failure("unexpected end of MessagePack data");
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::size_t start = skipper.at();
    if (!skipper.skip_value()) return parse_failure("unexpected end of MessagePack data or invalid marker");
    out.push_back(bytes.subspan(start, skipper.at() - start));
  }
  return out;
}

std::size_t value_depth(const Value& v) {
  std::vector<std::pair<const Value*, std::size_t>> stack;
  stack.emplace_back(&v, 0);
  std::size_t deepest = 0;
  while (!stack.empty()) {
    auto [cur, above] = stack.back();
    stack.pop_back();
    switch (cur->kind) {
      case ValueKind::Array:
        for (const auto& item : cur->items) stack.emplace_back(&item, above + 1);
        break;
      case ValueKind::Map:
        for (const auto& [k, val] : cur->entries) {
          stack.emplace_back(&k, above + 1);
          stack.emplace_back(&val, above + 1);
        }
        break;
      case ValueKind::Binary:
      case ValueKind::Ext:
        break;
      default:
        continue;  // a plain scalar adds no level
    }
    deepest = std::max(deepest, above + 1);
  }
  return deepest;
}

// ---------------------------------------------------------------- JSON conversion

namespace {

// `depth` counts the arrays and objects around `j`.
Value from_json_at(const nlohmann::json& j, std::size_t depth) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value::nil();
    case nlohmann::json::value_t::boolean:
      return Value::from_bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::from_int(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value::from_uint(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Value::from_double(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value::from_string(j.get<std::string>());
    case nlohmann::json::value_t::binary: {
      if (depth >= kValueDepthLimit) return Value::nil();  // a level of its own in MessagePack
      const auto& b = j.get_binary();
      return Value::from_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case nlohmann::json::value_t::array: {
      if (depth >= kValueDepthLimit) return Value::nil();
      Value v = Value::array();
      v.items.reserve(j.size());
      for (const auto& e : j) v.items.push_back(from_json_at(e, depth + 1));
      return v;
    }
    case nlohmann::json::value_t::object: {
      if (depth >= kValueDepthLimit) return Value::nil();
      Value v = Value::map();
      v.entries.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it)
        v.entries.emplace_back(Value::from_string(it.key()), from_json_at(it.value(), depth + 1));
      return v;
    }
    case nlohmann::json::value_t::discarded:
      return Value::nil();
  }
  return Value::nil();
}

// Byte strings appear in JSON as arrays of numbers.
nlohmann::json json_byte_array(std::string_view raw) {
  nlohmann::json arr = nlohmann::json::array();
  for (unsigned char c : raw) arr.push_back(static_cast<unsigned>(c));
  return arr;
}

}  // namespace

Value from_json_value(const nlohmann::json& j) { return from_json_at(j, 0); }

std::expected<nlohmann::json, std::string> to_json_value(const Value& v) {
  using J = nlohmann::json;
  switch (v.kind) {
    case ValueKind::Nil:
      return J(nullptr);
    case ValueKind::Bool:
      return J(v.boolean);
    case ValueKind::Int:
      return J(v.int_value);
    case ValueKind::UInt:
      return J(v.uint_value);
    case ValueKind::Float:
      // A 32-bit float is held as a double; its JSON value is the float exactly widened
      // (0.7f as 0.699999988079071), whatever double the writer chose for its text.
      if (v.single_precision) return J(static_cast<double>(static_cast<float>(v.float_value)));
      return J(v.float_value);
    case ValueKind::String:
    case ValueKind::DateTime:
      // A JSON value holding other bytes could never be written out.
      if (!utf8::is_valid(v.text)) return std::unexpected(std::string("text is not valid UTF-8"));
      return J(v.text);
    case ValueKind::Binary:
    case ValueKind::Ext:
      return json_byte_array(v.text);
    case ValueKind::Array: {
      J arr = J::array();
      for (const auto& item : v.items) {
        auto e = to_json_value(item);
        if (!e) return e;
        arr.push_back(std::move(*e));
      }
      return arr;
    }
    case ValueKind::Map: {
      J obj = J::object();
      for (const auto& [k, val] : v.entries) {
        if (k.kind != ValueKind::String) return std::unexpected(std::string("key must be a string"));
        if (!utf8::is_valid(k.text)) return std::unexpected(std::string("text is not valid UTF-8"));
        auto e = to_json_value(val);
        if (!e) return e;
        obj[k.text] = std::move(*e);
      }
      return obj;
    }
  }
  return J(nullptr);
}

// ---------------------------------------------------------------- emitters

namespace {

std::string json_number(double d) {
  if (!std::isfinite(d)) return "null";
  // nlohmann writes the shortest text that reads back to the same double, with ".0"
  // on integral values.
  return nlohmann::json(d).dump();
}

bool is_container(const Value& v) { return v.kind == ValueKind::Array || v.kind == ValueKind::Map; }

// Keys that are arrays or maps have no text form: quoting one inside another doubles its
// escapes at every level, so a few dozen nested keys would ask for terabytes.
constexpr std::string_view kContainerKey = "a map key that is an array or a map cannot be written";

// The text form of json_byte_array.
void append_json_byte_array(std::string& out, std::string_view raw) {
  out += '[';
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(raw[i]));
  }
  out += ']';
}

bool emit_json_into(std::string& out, const Value& v, int indent, int level);

// JSON keys are text: other key kinds are written as their JSON text. False for a key that is
// an array or a map.
bool append_json_key(std::string& out, const Value& k) {
  if (k.kind == ValueKind::String) {
    append_json_string(out, k.text);
    return true;
  }
  if (is_container(k)) return false;
  std::string inner;
  emit_json_into(inner, k, -1, 0);
  append_json_string(out, inner);
  return true;
}

bool emit_json_into(std::string& out, const Value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.kind) {
    case ValueKind::Nil:
      out += "null";
      break;
    case ValueKind::Bool:
      out += v.boolean ? "true" : "false";
      break;
    case ValueKind::Int:
      out += std::to_string(v.int_value);
      break;
    case ValueKind::UInt:
      out += std::to_string(v.uint_value);
      break;
    case ValueKind::Float:
      out += json_number(v.float_value);
      break;
    case ValueKind::String:
    case ValueKind::DateTime:
      append_json_string(out, v.text);
      break;
    case ValueKind::Binary:
    case ValueKind::Ext:
      append_json_byte_array(out, v.text);
      break;
    case ValueKind::Array: {
      if (v.items.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        if (!emit_json_into(out, v.items[i], indent, level + 1)) return false;
      }
      newline(level);
      out += ']';
      break;
    }
    case ValueKind::Map: {
      if (v.entries.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      for (std::size_t i = 0; i < v.entries.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        if (!append_json_key(out, v.entries[i].first)) return false;
        out += indent < 0 ? ":" : ": ";
        if (!emit_json_into(out, v.entries[i].second, indent, level + 1)) return false;
      }
      newline(level);
      out += '}';
      break;
    }
  }
  return true;
}

void put_be(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void msgpack_len(Bytes& out, std::size_t n, std::uint8_t fix_base, std::size_t fix_max, std::uint8_t m8,
                 std::uint8_t m16, std::uint8_t m32) {
  if (fix_base && n <= fix_max) {
    out.push_back(static_cast<std::uint8_t>(fix_base | n));
  } else if (m8 && n <= 0xff) {
    out.push_back(m8);
    put_be(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(m16);
    put_be(out, n, 2);
  } else {
    out.push_back(m32);
    put_be(out, n, 4);
  }
}

void msgpack_uint(Bytes& out, std::uint64_t u) {
  if (u <= 0x7f)
    out.push_back(static_cast<std::uint8_t>(u));
  else if (u <= 0xff) {
    out.push_back(0xcc);
    put_be(out, u, 1);
  } else if (u <= 0xffff) {
    out.push_back(0xcd);
    put_be(out, u, 2);
  } else if (u <= 0xffffffffULL) {
    out.push_back(0xce);
    put_be(out, u, 4);
  } else {
    out.push_back(0xcf);
    put_be(out, u, 8);
  }
}

// Negative integers only: the others are written as unsigned.
void msgpack_negative(Bytes& out, std::int64_t i) {
  if (i >= -32)
    out.push_back(static_cast<std::uint8_t>(i));
  else if (i >= INT8_MIN) {
    out.push_back(0xd0);
    put_be(out, static_cast<std::uint64_t>(i), 1);
  } else if (i >= INT16_MIN) {
    out.push_back(0xd1);
    put_be(out, static_cast<std::uint64_t>(i), 2);
  } else if (i >= INT32_MIN) {
    out.push_back(0xd2);
    put_be(out, static_cast<std::uint64_t>(i), 4);
  } else {
    out.push_back(0xd3);
    put_be(out, static_cast<std::uint64_t>(i), 8);
  }
}

void msgpack_float(Bytes& out, double d, bool single_precision) {
  if (single_precision) {
    float f = static_cast<float>(d);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    out.push_back(0xca);
    put_be(out, bits, 4);
  } else {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    out.push_back(0xcb);
    put_be(out, bits, 8);
  }
}

// As bytes of the vector's own type, so the copy is one memmove instead of a loop over chars.
void append_raw(Bytes& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

void msgpack_str(Bytes& out, std::string_view s) {
  msgpack_len(out, s.size(), 0xa0, 31, 0xd9, 0xda, 0xdb);
  append_raw(out, s);
}

void msgpack_bin(Bytes& out, std::string_view s) {
  msgpack_len(out, s.size(), 0, 0, 0xc4, 0xc5, 0xc6);
  append_raw(out, s);
}

void msgpack_array_header(Bytes& out, std::size_t n) { msgpack_len(out, n, 0x90, 15, 0, 0xdc, 0xdd); }
void msgpack_map_header(Bytes& out, std::size_t n) { msgpack_len(out, n, 0x80, 15, 0, 0xde, 0xdf); }

void emit_msgpack_into(Bytes& out, const Value& v) {
  switch (v.kind) {
    case ValueKind::Nil:
      out.push_back(0xc0);
      break;
    case ValueKind::Bool:
      out.push_back(v.boolean ? 0xc3 : 0xc2);
      break;
    case ValueKind::UInt:
      msgpack_uint(out, v.uint_value);
      break;
    case ValueKind::Int:
      msgpack_negative(out, v.int_value);
      break;
    case ValueKind::Float:
      msgpack_float(out, v.float_value, v.single_precision);
      break;
    case ValueKind::String:
    case ValueKind::DateTime:
      msgpack_str(out, v.text);
      break;
    case ValueKind::Binary:
      msgpack_bin(out, v.text);
      break;
    case ValueKind::Ext: {
      std::size_t n = v.text.size();
      switch (n) {
        case 1:
          out.push_back(0xd4);
          break;
        case 2:
          out.push_back(0xd5);
          break;
        case 4:
          out.push_back(0xd6);
          break;
        case 8:
          out.push_back(0xd7);
          break;
        case 16:
          out.push_back(0xd8);
          break;
        default:
          msgpack_len(out, n, 0, 0, 0xc7, 0xc8, 0xc9);
          break;
      }
      out.push_back(static_cast<std::uint8_t>(v.ext_type));
      append_raw(out, v.text);
      break;
    }
    case ValueKind::Array:
      msgpack_array_header(out, v.items.size());
      for (const auto& item : v.items) emit_msgpack_into(out, item);
      break;
    case ValueKind::Map:
      msgpack_map_header(out, v.entries.size());
      for (const auto& [k, val] : v.entries) {
        emit_msgpack_into(out, k);
        emit_msgpack_into(out, val);
      }
      break;
  }
}

// ---- TOML

bool bare_key(std::string_view k) {
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

using TomlText = std::expected<std::string, std::string>;

// TOML text is UTF-8 throughout; other bytes would make the document unreadable.
TomlText toml_string(std::string_view s) {
  if (!utf8::is_valid(s)) return std::unexpected(std::string("text is not valid UTF-8"));
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The text a key stands for (before quoting); keys that are not text use their JSON text.
TomlText toml_key_text(const Value& k) {
  if (is_container(k)) return std::unexpected(std::string(kContainerKey));
  if (k.kind == ValueKind::String) return k.text;
  return emit_json(k);
}

TomlText toml_quoted_key(const std::string& text) { return bare_key(text) ? TomlText(text) : toml_string(text); }

// The keys of one table as written, refusing a key given twice (entries left out, nil, do
// not count).
std::expected<std::vector<std::string>, std::string> toml_keys(const Value& table) {
  std::vector<std::string> keys(table.entries.size());
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const auto& [k, val] = table.entries[i];
    if (val.is_nil()) continue;
    auto text = toml_key_text(k);
    if (!text) return std::unexpected(text.error());
    if (!seen.insert(*text).second) return std::unexpected(fmt::format("duplicate key {}", utf8::debug_quoted(*text)));
    auto quoted = toml_quoted_key(*text);
    if (!quoted) return std::unexpected(quoted.error());
    keys[i] = std::move(*quoted);
  }
  return keys;
}

bool is_table(const Value& v) { return v.kind == ValueKind::Map; }
bool is_table_array(const Value& v) {
  return v.kind == ValueKind::Array && !v.items.empty() &&
         std::all_of(v.items.begin(), v.items.end(), [](const Value& e) { return is_table(e); });
}

TomlText toml_inline(const Value& v) {
  switch (v.kind) {
    case ValueKind::Nil:
      return std::unexpected(std::string("null inside an array cannot be written as TOML"));
    case ValueKind::Bool:
      return std::string(v.boolean ? "true" : "false");
    case ValueKind::Int:
      return std::to_string(v.int_value);
    case ValueKind::UInt:
      if (v.uint_value > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected(std::string("integer out of TOML range"));
      return std::to_string(v.uint_value);
    case ValueKind::Float: {
      double d = v.float_value;
      if (std::isnan(d)) return std::string("nan");
      if (std::isinf(d)) return std::string(d > 0 ? "inf" : "-inf");
      return json_number(d);
    }
    case ValueKind::String:
      return toml_string(v.text);
    case ValueKind::DateTime:
      return v.text;
    case ValueKind::Binary:
    case ValueKind::Ext: {
      std::string out = "[";
      bool first = true;
      for (unsigned char c : v.text) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(static_cast<unsigned>(c));
      }
      return out + "]";
    }
    case ValueKind::Array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v.items) {
        if (item.is_nil()) continue;
        auto s = toml_inline(item);
        if (!s) return s;
        if (!first) out += ", ";
        first = false;
        out += *s;
      }
      return out + "]";
    }
    case ValueKind::Map: {
      auto keys = toml_keys(v);
      if (!keys) return std::unexpected(keys.error());
      std::string out = "{";
      bool first = true;
      for (std::size_t i = 0; i < v.entries.size(); ++i) {
        const Value& val = v.entries[i].second;
        if (val.is_nil()) continue;
        auto s = toml_inline(val);
        if (!s) return s;
        out += first ? " " : ", ";
        first = false;
        out += (*keys)[i] + " = " + *s;
      }
      return out + (first ? "}" : " }");
    }
  }
  return std::string();
}

std::expected<void, std::string> toml_table(std::string& out, const Value& table, const std::string& prefix) {
  auto keys = toml_keys(table);
  if (!keys) return std::unexpected(keys.error());
  // Plain values first: TOML puts everything after a [header] into that table.
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const Value& val = table.entries[i].second;
    if (val.is_nil() || is_table(val) || is_table_array(val)) continue;
    auto s = toml_inline(val);
    if (!s) return std::unexpected(s.error());
    out += (*keys)[i] + " = " + *s + "\n";
  }
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const Value& val = table.entries[i].second;
    if (!is_table(val) && !is_table_array(val)) continue;
    std::string path = prefix.empty() ? (*keys)[i] : prefix + "." + (*keys)[i];
    if (is_table(val)) {
      // A table holding only sub-tables needs no header of its own: theirs create it.
      bool has_plain = std::any_of(val.entries.begin(), val.entries.end(), [](const auto& e) {
        return !e.second.is_nil() && !is_table(e.second) && !is_table_array(e.second);
      });
      bool has_sub = std::any_of(val.entries.begin(), val.entries.end(),
                                 [](const auto& e) { return is_table(e.second) || is_table_array(e.second); });
      if (has_plain || !has_sub) out += "\n[" + path + "]\n";
      auto r = toml_table(out, val, path);
      if (!r) return r;
    } else {
      for (const auto& item : val.items) {
        out += "\n[[" + path + "]]\n";
        auto r = toml_table(out, item, path);
        if (!r) return r;
      }
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> emit_json(const Value& v, int indent) {
  std::string out;
  if (!emit_json_into(out, v, indent, 0)) return std::unexpected(std::string(kContainerKey));
  return out;
}

Bytes emit_msgpack(const Value& v) {
  Bytes out;
  emit_msgpack_into(out, v);
  return out;
}

void MsgpackWriter::integer(std::int64_t i) {
  if (i >= 0)
    msgpack_uint(out_, static_cast<std::uint64_t>(i));
  else
    msgpack_negative(out_, i);
}

void MsgpackWriter::unsigned_integer(std::uint64_t u) { msgpack_uint(out_, u); }
void MsgpackWriter::float64(double d) { msgpack_float(out_, d, false); }
void MsgpackWriter::float32(float f) { msgpack_float(out_, static_cast<double>(f), true); }
void MsgpackWriter::string(std::string_view s) { msgpack_str(out_, s); }

void MsgpackWriter::binary(std::string_view raw) {
  level();
  msgpack_bin(out_, raw);
}

void MsgpackWriter::begin_array(std::size_t n) {
  level();
  ++depth_;
  msgpack_array_header(out_, n);
}

void MsgpackWriter::begin_map(std::size_t n) {
  level();
  ++depth_;
  msgpack_map_header(out_, n);
}

void MsgpackWriter::value(const Value& v) {
  switch (v.kind) {
    case ValueKind::Array:
    case ValueKind::Map:
      deepest_ = std::max(deepest_, depth_ + value_depth(v));
      break;
    case ValueKind::Binary:
    case ValueKind::Ext:
      level();
      break;
    default:
      break;
  }
  emit_msgpack_into(out_, v);
}

// The walk of from_json_value, writing each value where that builds it.
void ValueWriter::json_at(const nlohmann::json& j, std::size_t json_depth) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::boolean:
      boolean(j.get<bool>());
      return;
    case T::number_integer:
      integer(j.get<std::int64_t>());
      return;
    case T::number_unsigned:
      unsigned_integer(j.get<std::uint64_t>());
      return;
    case T::number_float:
      float64(j.get<double>());
      return;
    case T::string:
      string(j.get_ref<const std::string&>());
      return;
    case T::binary: {
      if (json_depth >= kValueDepthLimit) break;
      const auto& b = j.get_binary();
      binary(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return;
    }
    case T::array:
      if (json_depth >= kValueDepthLimit) break;
      begin_array(j.size());
      for (const auto& e : j) json_at(e, json_depth + 1);
      end();
      return;
    case T::object:
      if (json_depth >= kValueDepthLimit) break;
      begin_map(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        string(it.key());
        json_at(it.value(), json_depth + 1);
      }
      end();
      return;
    case T::null:
    case T::discarded:
      break;
  }
  nil();
}

bool JsonWriter::next() {
  if (levels_.empty()) return false;
  Level& l = levels_.back();
  const bool key = l.map && l.written % 2 == 0;
  if (l.map && !key)
    out_ += ':';
  else if (l.written > 0)
    out_ += ',';
  ++l.written;
  return key;
}

void JsonWriter::scalar(std::string_view text) {
  if (next())
    append_json_string(out_, text);
  else
    out_ += text;
}

void JsonWriter::integer(std::int64_t i) { scalar(std::to_string(i)); }
void JsonWriter::unsigned_integer(std::uint64_t u) { scalar(std::to_string(u)); }
void JsonWriter::float64(double d) { scalar(json_number(d)); }

void JsonWriter::string(std::string_view s) {
  next();
  append_json_string(out_, s);
}

void JsonWriter::binary(std::string_view raw) {
  std::string text;
  append_json_byte_array(text, raw);
  scalar(text);
}

void JsonWriter::begin_array(std::size_t n) {
  if (next()) ok_ = false;
  out_ += n ? "[" : "[]";
  levels_.push_back({false, 0});
}

void JsonWriter::begin_map(std::size_t n) {
  if (next()) ok_ = false;
  out_ += n ? "{" : "{}";
  levels_.push_back({true, 0});
}

void JsonWriter::end() {
  const Level l = levels_.back();
  levels_.pop_back();
  if (l.written) out_ += l.map ? '}' : ']';
}

void JsonWriter::value(const Value& v) {
  if (!(next() ? append_json_key(out_, v) : emit_json_into(out_, v, -1, 0))) ok_ = false;
}

std::expected<std::string, std::string> emit_toml(const Value& v) {
  if (!is_table(v)) return std::unexpected(std::string("a TOML document must be a table"));
  std::string out;
  auto r = toml_table(out, v, "");
  if (!r) return std::unexpected(r.error());
  if (!out.empty() && out.front() == '\n') out.erase(0, 1);
  return out;
}

nlohmann::json& JsonValueWriter::next() {
  if (levels_.empty()) return root_;
  Level& l = levels_.back();
  if (!l.map) {
    l.container->push_back(nullptr);
    return l.container->back();
  }
  if (l.at_key) {
    ok_ = false;  // a key that is no text
    l.key.clear();
  }
  l.at_key = true;
  return (*l.container)[l.key];
}

void JsonValueWriter::nil() { next() = nullptr; }
void JsonValueWriter::boolean(bool b) { next() = b; }

void JsonValueWriter::integer(std::int64_t i) {
  if (i >= 0)
    next() = static_cast<std::uint64_t>(i);
  else
    next() = i;
}

void JsonValueWriter::unsigned_integer(std::uint64_t u) { next() = u; }
void JsonValueWriter::float64(double d) { next() = d; }

void JsonValueWriter::string(std::string_view s) {
  if (!utf8::is_valid(s)) ok_ = false;
  if (!levels_.empty() && levels_.back().map && levels_.back().at_key) {
    levels_.back().key.assign(s);
    levels_.back().at_key = false;
    return;
  }
  next() = std::string(s);
}

void JsonValueWriter::binary(std::string_view raw) { next() = json_byte_array(raw); }

void JsonValueWriter::begin_array(std::size_t n) {
  nlohmann::json& arr = next();
  arr = nlohmann::json::array();
  arr.get_ref<nlohmann::json::array_t&>().reserve(n);
  levels_.push_back({&arr, false});
}

void JsonValueWriter::begin_map(std::size_t) {
  nlohmann::json& obj = next();
  obj = nlohmann::json::object();
  levels_.push_back({&obj, true});
}

void JsonValueWriter::value(const Value& v) {
  if (v.kind == ValueKind::String && !levels_.empty() && levels_.back().map && levels_.back().at_key) {
    string(v.text);
    return;
  }
  auto j = to_json_value(v);
  if (!j) {
    ok_ = false;
    next() = nullptr;
    return;
  }
  next() = std::move(*j);
}

}  // namespace kestovan::base
