#pragma once
// The record layer: a record declares its fields once and gets its TOML, JSON and
// MessagePack readers and writers from that one list.
//
//   struct FallbackModel {
//     std::string provider;
//     std::string model;
//     std::optional<std::string> api_key_env;
//     static constexpr std::string_view record_name = "FallbackModel";  // for "struct X" texts
//     static constexpr auto fields = base::record_fields(
//         base::field("provider", &FallbackModel::provider).required(),
//         base::field("model", &FallbackModel::model).required(),
//         base::field("api_key_env", &FallbackModel::api_key_env));
//   };
//
//   auto m = base::from_toml<FallbackModel>(text);      // std::expected<FallbackModel, DecodeError>
//   std::string json = base::to_json(*m);              // declaration order
//   base::Bytes blob = base::to_msgpack(*m);           // named form
//
// Reading follows one set of rules for every format: unknown keys are skipped, keys match
// case-sensitively, a key given twice fails with "duplicate field `x`", missing fields keep
// the record's in-class default (or fail with "missing field `x`" when required), the first
// error stops the read. MessagePack keys may also be field positions, and a record may come
// in the positional form (an array of field values in declaration order).
//
// Enumerations specialise EnumNames<E>; anything with rules no descriptor can say
// specialises Codec<T> by hand (read/write over base::Value) with the same error helpers. A
// hand-written codec may also say `emit`, to be written without its Value (see emit_value).
//
// A record that is the content of a TOML file (agent.toml, config.toml) declares
//   static constexpr bool toml_document = true;
// Such settings are also stored and served as MessagePack and JSON, so whatever is read into
// them, in any format, must be writable in all three: while one is read, floats that are not
// finite and unsigned integers above the signed 64-bit range are refused, in its nested
// records and JSON values too, with the key path of the field.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestovan/base/decode_error.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/value.hpp"

namespace kestovan::base {

enum class Format : std::uint8_t { Json, Toml, MsgPack };

// What a writer is producing; codecs whose form depends on it (UUIDs: text or 16 bytes)
// look here.
struct WriteCtx {
  Format format = Format::Json;
};

// Primary template: specialise for hand-written codecs. A codec has
//   static DecodeStatus read(const Value&, T&);
//   static Value write(const T&, const WriteCtx&);
template <class T, class Enable = void>
struct Codec;

// A value written straight into a writer (MessagePack bytes, JSON text), without its Value
// tree: codecs that can say
//   static void emit(ValueWriter&, const T&, const WriteCtx&);
// write through it, the others (most hand-written ones) through the Value they write. Either
// way the output is the emitter's for Codec<T>::write(t, ctx).
template <class T>
void emit_value(ValueWriter& w, const T& t, const WriteCtx& ctx) {
  if constexpr (requires { Codec<T>::emit(w, t, ctx); })
    Codec<T>::emit(w, t, ctx);
  else
    w.value(Codec<T>::write(t, ctx));
}

// ---------------------------------------------------------------- enumerations

template <class E>
struct EnumName {
  E value;
  std::string_view text;
  bool read_only = false;  // accepted on reading only; the writer uses another text
};

// Specialise with `static constexpr std::array<EnumName<E>, N> names = {{...}};`
// The error list of an unknown text names every entry's text, in table order.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view enum_to_string(E e) {
  for (const auto& n : EnumNames<E>::names)
    if (n.value == e && !n.read_only) return n.text;
  return {};
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_string(std::string_view s) {
  for (const auto& n : EnumNames<E>::names)
    if (n.text == s) return n.value;
  return std::nullopt;
}

template <NamedEnum E>
std::vector<std::string_view> enum_texts() {
  std::vector<std::string_view> out;
  for (const auto& n : EnumNames<E>::names) out.push_back(n.text);
  return out;
}

template <NamedEnum E>
struct Codec<E> {
  static DecodeStatus read(const Value& v, E& out) {
    if (v.kind != ValueKind::String && v.kind != ValueKind::Binary)
      return std::unexpected(invalid_type(v, "variant identifier"));
    if (auto e = enum_from_string<E>(v.text)) {
      out = *e;
      return {};
    }
    auto texts = enum_texts<E>();
    return std::unexpected(std::move(unknown_variant(v.text, texts)).at(v));
  }
  static Value write(const E& e, const WriteCtx&) { return Value::from_string(std::string(enum_to_string(e))); }
  static void emit(ValueWriter& w, const E& e, const WriteCtx&) { w.string(enum_to_string(e)); }
};

// ---------------------------------------------------------------- fields

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  using ReadFn = DecodeStatus (*)(const Value&, M&);
  using WriteFn = Value (*)(const M&, const WriteCtx&);
  using SkipFn = bool (*)(const M&);
  using FillFn = void (*)(M&);

  std::string_view name;
  M C::* member;
  bool is_required = false;
  bool omit_absent = false;
  std::array<std::string_view, 4> alias_names{};
  std::size_t alias_count = 0;
  ReadFn read_fn = nullptr;
  WriteFn write_fn = nullptr;
  SkipFn skip_fn = nullptr;
  FillFn missing_fn = nullptr;

  // A missing key fails the read with "missing field `name`".
  constexpr Field required() const {
    Field f = *this;
    f.is_required = true;
    return f;
  }
  // Another key accepted on reading (written under `name`).
  constexpr Field alias(std::string_view a) const {
    Field f = *this;
    f.alias_names[f.alias_count++] = a;
    return f;
  }
  // An empty optional is left out of every format instead of written as null/nil.
  constexpr Field omit_if_absent() const {
    Field f = *this;
    f.omit_absent = true;
    return f;
  }
  // A field reader of its own (lenient shapes and the like).
  constexpr Field reader(ReadFn fn) const {
    Field f = *this;
    f.read_fn = fn;
    return f;
  }
  constexpr Field writer(WriteFn fn) const {
    Field f = *this;
    f.write_fn = fn;
    return f;
  }
  // The field is left out when `fn` says so (e.g. a default value not written).
  constexpr Field skip_if(SkipFn fn) const {
    Field f = *this;
    f.skip_fn = fn;
    return f;
  }
  // The value a field takes when its key is absent, where it differs from the in-class
  // default of the record.
  constexpr Field if_missing(FillFn fn) const {
    Field f = *this;
    f.missing_fn = fn;
    return f;
  }

  constexpr bool matches(std::string_view key) const {
    if (key == name) return true;
    for (std::size_t i = 0; i < alias_count; ++i)
      if (alias_names[i] == key) return true;
    return false;
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::* member) {
  return Field<C, M>{name, member};
}

namespace detail {

template <std::size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Seq, class... F>
struct FieldListBase;

template <std::size_t... I, class... F>
struct FieldListBase<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  constexpr explicit FieldListBase(F... f) : FieldSlot<I, F>{f}... {}
};

template <std::size_t I, class F>
constexpr const F& slot_field(const FieldSlot<I, F>& slot) {
  return slot.field;
}

}  // namespace detail

// A record's field descriptors in declaration order. A plain std::tuple would do, but a record
// has up to sixty fields and every file that includes it pays for instantiating the tuple.
template <class... F>
struct FieldList : detail::FieldListBase<std::index_sequence_for<F...>, F...> {
  using detail::FieldListBase<std::index_sequence_for<F...>, F...>::FieldListBase;
  static constexpr std::size_t size = sizeof...(F);
  template <std::size_t I>
  constexpr const auto& get() const {
    return detail::slot_field<I>(*this);
  }
};

template <class... F>
constexpr auto record_fields(F... f) {
  return FieldList<F...>(f...);
}

template <class T>
concept Record = requires { T::fields; };

namespace detail {

template <class T>
constexpr bool is_toml_document() {
  if constexpr (requires { T::toml_document; })
    return T::toml_document;
  else
    return false;
}

// Marks, for the readers on this thread, that a TOML document is being read (see
// toml_document above). Reading is synchronous, so a thread-local scope follows it exactly.
class TomlBoundsScope {
 public:
  explicit TomlBoundsScope(bool enable);
  ~TomlBoundsScope();
  TomlBoundsScope(const TomlBoundsScope&) = delete;
  TomlBoundsScope& operator=(const TomlBoundsScope&) = delete;

 private:
  bool enabled_;
};
bool toml_bounds_active();

// The expectation texts of values a TOML document cannot hold.
inline constexpr std::string_view kTomlIntegerBound = "at most 9223372036854775807";

template <class T>
constexpr std::size_t field_count() {
  return std::remove_cvref_t<decltype(T::fields)>::size;
}

template <class T, class Fn, std::size_t... I>
void for_each_field(Fn&& fn, std::index_sequence<I...>) {
  (fn(T::fields.template get<I>(), std::integral_constant<std::size_t, I>{}), ...);
}

template <class T, class Fn>
void for_each_field(Fn&& fn) {
  for_each_field<T>(fn, std::make_index_sequence<field_count<T>()>{});
}

template <class T>
std::string_view record_name() {
  if constexpr (requires { T::record_name; })
    return T::record_name;
  else
    return "record";
}

template <class F, class M>
DecodeStatus read_field_value(const F& f, const Value& v, M& out) {
  if (f.read_fn) return f.read_fn(v, out);
  return Codec<M>::read(v, out);
}

template <class F, class M>
Value write_field_value(const F& f, const M& m, const WriteCtx& ctx) {
  if (f.write_fn) return f.write_fn(m, ctx);
  return Codec<M>::write(m, ctx);
}

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

// What the shared reader needs of one field. The only code made per field is `read`, which
// also gives an absent field its value of its own (called with no value); the rest is one
// function. (Whether a field has such a value is asked at run time: under the sanitizers
// g++ will not compare a function's address with null in a constant expression.)
struct FieldEntry {
  std::string_view name;
  const std::string_view* aliases;
  std::size_t alias_count;
  bool required;
  DecodeStatus (*read)(const Value* v, void* record);
};

template <class T, std::size_t I>
DecodeStatus read_field_at(const Value* v, void* record) {
  const auto& f = T::fields.template get<I>();
  auto& member = static_cast<T*>(record)->*(f.member);
  if (v) return read_field_value(f, *v, member);
  auto fill = f.missing_fn;  // a plain variable: g++ warns on testing a known function's address
  if (fill) fill(member);
  return {};
}

template <class T, std::size_t I>
constexpr FieldEntry field_entry() {
  constexpr const auto& f = T::fields.template get<I>();
  return {f.name, f.alias_names.data(), f.alias_count, f.is_required, &read_field_at<T, I>};
}

template <class T, std::size_t... I>
constexpr std::array<FieldEntry, sizeof...(I)> make_field_table(std::index_sequence<I...>) {
  return {{field_entry<T, I>()...}};
}

template <class T>
inline constexpr auto field_table = make_field_table<T>(std::make_index_sequence<field_count<T>()>{});

// The reader behind read_record, on a record seen through its field table.
DecodeStatus read_fields(const Value& v, void* record, std::span<const FieldEntry> fields,
                         std::string_view record_name);

}  // namespace detail

// Reads the fields of record T from a map or positional array into `out`, which holds the
// starting values (normally a default-constructed record). Hand-written codecs use it for
// the record part of tagged variants.
template <Record T>
DecodeStatus read_record(const Value& v, T& out) {
  detail::TomlBoundsScope bounds(detail::is_toml_document<T>());
  return detail::read_fields(v, &out, detail::field_table<T>, detail::record_name<T>());
}

namespace detail {

// What the shared writer needs of one field; `write` says false when the field is left out.
struct WriteEntry {
  std::string_view name;
  bool (*write)(const void* record, Value& out, const WriteCtx& ctx);
};

// Whether the field is written at all (left out when skip_if says so, or absent and omitted).
template <class T, std::size_t I>
bool field_written_at(const void* record) {
  const auto& f = T::fields.template get<I>();
  const auto& member = static_cast<const T*>(record)->*(f.member);
  using M = std::remove_cvref_t<decltype(member)>;
  if (f.skip_fn && f.skip_fn(member)) return false;
  if constexpr (is_optional<M>::value) {
    if (f.omit_absent && !member.has_value()) return false;
  }
  return true;
}

template <class T, std::size_t I>
bool write_field_at(const void* record, Value& out, const WriteCtx& ctx) {
  if (!field_written_at<T, I>(record)) return false;
  const auto& f = T::fields.template get<I>();
  out = write_field_value(f, static_cast<const T*>(record)->*(f.member), ctx);
  return true;
}

template <class T, std::size_t... I>
constexpr std::array<WriteEntry, sizeof...(I)> make_write_table(std::index_sequence<I...>) {
  return {{WriteEntry{T::fields.template get<I>().name, &write_field_at<T, I>}...}};
}

template <class T>
inline constexpr auto write_table = make_write_table<T>(std::make_index_sequence<field_count<T>()>{});

// The writer behind write_record, on a record seen through its field table.
Value write_fields(const void* record, std::span<const WriteEntry> fields, const WriteCtx& ctx);

// The same for a record written straight into a writer: `written` says whether the field is
// written, `emit` writes its value.
struct EmitEntry {
  std::string_view name;
  bool (*written)(const void* record);
  void (*emit)(ValueWriter& w, const void* record, const WriteCtx& ctx);
};

template <class T, std::size_t I>
void emit_field_at(ValueWriter& w, const void* record, const WriteCtx& ctx) {
  const auto& f = T::fields.template get<I>();
  const auto& member = static_cast<const T*>(record)->*(f.member);
  auto write = f.write_fn;  // a plain variable: g++ warns on testing a known function's address
  if (write)
    w.value(write(member, ctx));
  else
    emit_value(w, member, ctx);
}

template <class T, std::size_t... I>
constexpr std::array<EmitEntry, sizeof...(I)> make_emit_table(std::index_sequence<I...>) {
  return {{EmitEntry{T::fields.template get<I>().name, &field_written_at<T, I>, &emit_field_at<T, I>}...}};
}

template <class T>
inline constexpr auto emit_table = make_emit_table<T>(std::make_index_sequence<field_count<T>()>{});

// How many entries the record's map has, and those entries (each key and value) in order.
std::size_t count_written_fields(const void* record, std::span<const EmitEntry> fields);
void emit_field_entries(ValueWriter& w, const void* record, std::span<const EmitEntry> fields, const WriteCtx& ctx);

}  // namespace detail

// Writes record T as a map in declaration order.
template <Record T>
Value write_record(const T& rec, const WriteCtx& ctx) {
  return detail::write_fields(&rec, detail::write_table<T>, ctx);
}

// The same map, written straight into a writer.
template <Record T>
void emit_record(ValueWriter& w, const T& rec, const WriteCtx& ctx) {
  w.begin_map(detail::count_written_fields(&rec, detail::emit_table<T>));
  detail::emit_field_entries(w, &rec, detail::emit_table<T>, ctx);
  w.end();
}

template <Record T>
struct Codec<T> {
  static DecodeStatus read(const Value& v, T& out) { return read_record(v, out); }
  static Value write(const T& rec, const WriteCtx& ctx) { return write_record(rec, ctx); }
  static void emit(ValueWriter& w, const T& rec, const WriteCtx& ctx) { emit_record(w, rec, ctx); }
};

// ---------------------------------------------------------------- built-in codecs

template <>
struct Codec<bool> {
  static DecodeStatus read(const Value& v, bool& out) {
    if (v.kind != ValueKind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    out = v.boolean;
    return {};
  }
  static Value write(bool b, const WriteCtx&) { return Value::from_bool(b); }
  static void emit(ValueWriter& w, bool b, const WriteCtx&) { w.boolean(b); }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>)
    return "i64";
  else if constexpr (std::is_unsigned_v<I>)
    return "usize";
  else
    return "isize";
}
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static DecodeStatus read(const Value& v, I& out) {
    constexpr auto name = detail::int_name<I>();
    if (v.kind == ValueKind::UInt) {
      if (v.uint_value > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return std::unexpected(invalid_value(v, name));
      if constexpr (static_cast<std::uint64_t>(std::numeric_limits<I>::max()) > static_cast<std::uint64_t>(INT64_MAX)) {
        if (v.uint_value > static_cast<std::uint64_t>(INT64_MAX) && detail::toml_bounds_active())
          return std::unexpected(invalid_value(v, std::string(name) + " " + std::string(detail::kTomlIntegerBound)));
      }
      out = static_cast<I>(v.uint_value);
      return {};
    }
    if (v.kind == ValueKind::Int) {
      if constexpr (std::is_unsigned_v<I>) {
        return std::unexpected(invalid_value(v, name));
      } else {
        if (v.int_value < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return std::unexpected(invalid_value(v, name));
        out = static_cast<I>(v.int_value);
        return {};
      }
    }
    return std::unexpected(invalid_type(v, name));
  }
  static Value write(I i, const WriteCtx&) {
    if constexpr (std::is_unsigned_v<I>)
      return Value::from_uint(static_cast<std::uint64_t>(i));
    else
      return Value::from_int(static_cast<std::int64_t>(i));
  }
  static void emit(ValueWriter& w, I i, const WriteCtx&) {
    if constexpr (std::is_unsigned_v<I>)
      w.unsigned_integer(static_cast<std::uint64_t>(i));
    else
      w.integer(static_cast<std::int64_t>(i));
  }
};

template <class F>
  requires std::is_floating_point_v<F>
struct Codec<F> {
  static DecodeStatus read(const Value& v, F& out) {
    constexpr std::string_view name = std::is_same_v<F, float> ? "f32" : "f64";
    switch (v.kind) {
      case ValueKind::Float: {
        double d = v.float_value;
        // Narrowing a double beyond the float range is undefined; it reads as an infinity.
        constexpr F inf = std::numeric_limits<F>::infinity();
        F f = std::isfinite(d) && std::abs(d) > static_cast<double>(std::numeric_limits<F>::max())
                  ? (d > 0 ? inf : -inf)
                  : static_cast<F>(d);
        if (!std::isfinite(f) && detail::toml_bounds_active())
          return std::unexpected(invalid_value(v, std::string("a finite ") + std::string(name)));
        out = f;
        return {};
      }
      case ValueKind::Int:
        out = static_cast<F>(v.int_value);
        return {};
      case ValueKind::UInt:
        out = static_cast<F>(v.uint_value);
        return {};
      default:
        return std::unexpected(invalid_type(v, name));
    }
  }
  static Value write(F f, const WriteCtx&) {
    if constexpr (std::is_same_v<F, float>)
      return Value::from_float(f);
    else
      return Value::from_double(static_cast<double>(f));
  }
  static void emit(ValueWriter& w, F f, const WriteCtx&) {
    if constexpr (std::is_same_v<F, float>)
      w.float32(f);
    else
      w.float64(static_cast<double>(f));
  }
};

template <>
struct Codec<std::string> {
  static DecodeStatus read(const Value& v, std::string& out) {
    if (v.kind != ValueKind::String && v.kind != ValueKind::Binary) return std::unexpected(invalid_type(v, "a string"));
    if (!utf8::is_valid(v.text)) return std::unexpected(std::move(invalid_value(v, "a string")).at(v));
    out = v.text;
    return {};
  }
  static Value write(const std::string& s, const WriteCtx&) { return Value::from_string(s); }
  static void emit(ValueWriter& w, const std::string& s, const WriteCtx&) { w.string(s); }
};

template <class T>
struct Codec<std::optional<T>> {
  static DecodeStatus read(const Value& v, std::optional<T>& out) {
    if (v.kind == ValueKind::Nil) {
      out.reset();
      return {};
    }
    T inner{};
    if (out) inner = *out;
    auto r = Codec<T>::read(v, inner);
    if (!r) return r;
    out = std::move(inner);
    return {};
  }
  static Value write(const std::optional<T>& o, const WriteCtx& ctx) {
    if (!o) return Value::nil();
    return Codec<T>::write(*o, ctx);
  }
  static void emit(ValueWriter& w, const std::optional<T>& o, const WriteCtx& ctx) {
    if (!o)
      w.nil();
    else
      emit_value(w, *o, ctx);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static DecodeStatus read(const Value& v, std::vector<T>& out) {
    if (v.kind != ValueKind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> result;
    result.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      T item{};
      auto r = Codec<T>::read(v.items[i], item);
      if (!r) return std::unexpected(std::move(r.error()).at(v.items[i]).under_index(i));
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return {};
  }
  static Value write(const std::vector<T>& vec, const WriteCtx& ctx) {
    Value a = Value::array();
    a.items.reserve(vec.size());
    for (const auto& e : vec) a.items.push_back(Codec<T>::write(e, ctx));
    return a;
  }
  static void emit(ValueWriter& w, const std::vector<T>& vec, const WriteCtx& ctx) {
    w.begin_array(vec.size());
    for (const auto& e : vec) emit_value(w, e, ctx);
    w.end();
  }
};

namespace detail {
template <class MapT>
DecodeStatus read_string_map(const Value& v, MapT& out) {
  using V = typename MapT::mapped_type;
  if (v.kind != ValueKind::Map) return std::unexpected(invalid_type(v, "a map"));
  MapT result;
  for (const auto& [k, val] : v.entries) {
    std::string key;
    if (auto r = Codec<std::string>::read(k, key); !r) return r;
    V item{};
    auto r = Codec<V>::read(val, item);
    if (!r) return std::unexpected(std::move(r.error()).at(val).under(key));
    result.insert_or_assign(std::move(key), std::move(item));
  }
  out = std::move(result);
  return {};
}
template <class MapT>
Value write_string_map(const MapT& m, const WriteCtx& ctx) {
  using V = typename MapT::mapped_type;
  Value out = Value::map();
  for (const auto& [k, val] : m) out.entries.emplace_back(Value::from_string(k), Codec<V>::write(val, ctx));
  return out;
}
template <class MapT>
void emit_string_map(ValueWriter& w, const MapT& m, const WriteCtx& ctx) {
  w.begin_map(m.size());
  for (const auto& [k, val] : m) {
    w.string(k);
    emit_value(w, val, ctx);
  }
  w.end();
}
}  // namespace detail

template <class V, class Cmp, class Alloc>
struct Codec<std::map<std::string, V, Cmp, Alloc>> {
  using M = std::map<std::string, V, Cmp, Alloc>;
  static DecodeStatus read(const Value& v, M& out) { return detail::read_string_map(v, out); }
  static Value write(const M& m, const WriteCtx& ctx) { return detail::write_string_map(m, ctx); }
  static void emit(ValueWriter& w, const M& m, const WriteCtx& ctx) { detail::emit_string_map(w, m, ctx); }
};

template <class V, class H, class Eq, class Alloc>
struct Codec<std::unordered_map<std::string, V, H, Eq, Alloc>> {
  using M = std::unordered_map<std::string, V, H, Eq, Alloc>;
  static DecodeStatus read(const Value& v, M& out) { return detail::read_string_map(v, out); }
  static Value write(const M& m, const WriteCtx& ctx) { return detail::write_string_map(m, ctx); }
  static void emit(ValueWriter& w, const M& m, const WriteCtx& ctx) { detail::emit_string_map(w, m, ctx); }
};

// JSON values inside records: any value kind, written as the format's own values.
template <>
struct Codec<nlohmann::json> {
  static DecodeStatus read(const Value& v, nlohmann::json& out);
  static Value write(const nlohmann::json& j, const WriteCtx&) { return from_json_value(j); }
  static void emit(ValueWriter& w, const nlohmann::json& j, const WriteCtx&) { w.json(j); }
};

// Byte strings: bin in MessagePack, arrays of numbers elsewhere.
template <>
struct Codec<Bytes> {
  static DecodeStatus read(const Value& v, Bytes& out);
  static Value write(const Bytes& b, const WriteCtx&) {
    return Value::from_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  static void emit(ValueWriter& w, const Bytes& b, const WriteCtx&) {
    w.binary(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

// ---------------------------------------------------------------- entry points

template <class T>
std::expected<T, DecodeError> from_value(const Value& v) {
  // Hand-written readers of TOML documents get their bounds here.
  detail::TomlBoundsScope bounds(detail::is_toml_document<T>());
  T out{};
  if (auto r = Codec<T>::read(v, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace detail {
// A codec that says `static constexpr bool json_positions = true;` has its errors from JSON
// text name the place: " at line L column C" after the text (where the offending value ends;
// for the outermost record, where it ends).
template <class T>
constexpr bool json_positions() {
  if constexpr (requires { Codec<T>::json_positions; })
    return Codec<T>::json_positions;
  else
    return false;
}
}  // namespace detail

template <class T>
std::expected<T, DecodeError> from_json(std::string_view text) {
  if constexpr (detail::json_positions<T>()) {
    auto v = parse_json_with_positions(text);
    if (!v) return std::unexpected(from_parse_error(v.error()));
    auto r = from_value<T>(*v);
    if (!r) return std::unexpected(std::move(r.error()).at(*v));
    return r;
  } else {
    auto v = parse_json(text);
    if (!v) return std::unexpected(from_parse_error(v.error()));
    return from_value<T>(*v);
  }
}

template <class T>
std::expected<T, DecodeError> from_toml(std::string_view text) {
  auto v = parse_toml(text);
  if (!v) return std::unexpected(from_parse_error(v.error()));
  return from_value<T>(*v);
}

template <class T>
std::expected<T, DecodeError> from_msgpack(std::span<const std::uint8_t> bytes) {
  auto v = parse_msgpack(bytes);
  if (!v) return std::unexpected(from_parse_error(v.error()));
  return from_value<T>(*v);
}

template <class T>
std::expected<T, DecodeError> from_msgpack(const Bytes& bytes) {
  return from_msgpack<T>(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// Reads a record from the system's JSON value type.
template <class T>
std::expected<T, DecodeError> from_json_value(const nlohmann::json& j) {
  return from_value<T>(base::from_json_value(j));
}

template <class T>
Value to_value(const T& t, Format format = Format::Json) {
  return Codec<T>::write(t, WriteCtx{format});
}

// JSON text in declaration order; `indent` >= 0 pretty-prints.
template <class T>
std::string to_json(const T& t, int indent = -1) {
  if (indent < 0) {
    std::string out;
    JsonWriter w(out);
    emit_value(w, t, WriteCtx{Format::Json});
    if (!w.ok()) return {};
    return out;
  }
  // Writers give text keys only, which JSON always takes.
  auto text = emit_json(to_value(t, Format::Json), indent);
  return text ? std::move(*text) : std::string();
}

// The system's JSON value (object keys in ascending byte order).
// (Json is a parameter only so that this header needs no more than json_fwd.hpp.)
template <class T, class Json = nlohmann::json>
Json to_json_value(const T& t) {
  Json out;
  JsonValueWriter w(out);
  emit_value(w, t, WriteCtx{Format::Json});
  return w.ok() ? std::move(out) : Json();
}

template <class T>
Bytes to_msgpack(const T& t) {
  Bytes out;
  MsgpackWriter w(out);
  emit_value(w, t, WriteCtx{Format::MsgPack});
  return out;
}

template <class T>
std::expected<std::string, std::string> to_toml(const T& t) {
  return emit_toml(to_value(t, Format::Toml));
}

}  // namespace kestovan::base

// ---------------------------------------------------------------- compiled once
//
// A large record's reader and writer are compiled once, in the record's own .cpp, instead
// of in every file that reads or writes it (each copy costs the codecs of every nested
// field). The header says so at its end, at global scope, with the full name:
//
//   KESTOVAN_EXTERN_RECORD(kestovan::types::WebConfig);
//
// and the record's .cpp compiles them:
//
//   KESTOVAN_INSTANTIATE_RECORD(kestovan::types::WebConfig);
//
// The _READER and _WRITER forms serve records that are only read or only written.

#define KESTOVAN_RECORD_READER_DECL_(T) \
  auto ::kestovan::base::read_record<T>(const ::kestovan::base::Value&, T&)->::kestovan::base::DecodeStatus
#define KESTOVAN_RECORD_WRITER_DECL_(T) \
  auto ::kestovan::base::write_record<T>(const T&, const ::kestovan::base::WriteCtx&)->::kestovan::base::Value
#define KESTOVAN_RECORD_EMITTER_DECL_(T) \
  void ::kestovan::base::emit_record<T>(::kestovan::base::ValueWriter&, const T&, const ::kestovan::base::WriteCtx&)

#define KESTOVAN_EXTERN_RECORD_READER(T) extern template KESTOVAN_RECORD_READER_DECL_(T)
#define KESTOVAN_EXTERN_RECORD_WRITER(T)           \
  extern template KESTOVAN_RECORD_WRITER_DECL_(T); \
  extern template KESTOVAN_RECORD_EMITTER_DECL_(T)
#define KESTOVAN_EXTERN_RECORD(T)   \
  KESTOVAN_EXTERN_RECORD_READER(T); \
  KESTOVAN_EXTERN_RECORD_WRITER(T)

#define KESTOVAN_INSTANTIATE_RECORD_READER(T) template KESTOVAN_RECORD_READER_DECL_(T)
#define KESTOVAN_INSTANTIATE_RECORD_WRITER(T) \
  template KESTOVAN_RECORD_WRITER_DECL_(T);   \
  template KESTOVAN_RECORD_EMITTER_DECL_(T)
#define KESTOVAN_INSTANTIATE_RECORD(T)   \
  KESTOVAN_INSTANTIATE_RECORD_READER(T); \
  KESTOVAN_INSTANTIATE_RECORD_WRITER(T)
