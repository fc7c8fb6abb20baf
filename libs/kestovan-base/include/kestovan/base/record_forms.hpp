#pragma once
// Field forms and codecs beyond the record layer's defaults, for records whose outward forms
// are fixed more tightly: 32-bit floats in their shortest text, enumerations also read from a
// one-member object, the JSON reader's text for an over-long positional array, UUIDs only as
// text, and the one-line text form derived from a record's field list.
//
//   base::field("trust", &Vitals::trust).required().reader(&base::read_finite_f32)
//       .writer(&base::write_f32_shortest)
//   template <> struct base::Codec<Gate> : base::LenientEnumCodec<Gate> {};
//   template <> struct base::Codec<Vitals> : base::JsonRecordCodec<Vitals> {};
//   base::text_form(vitals)  // Vitals { gate: Pass, trust: 0.7 }

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"

namespace kestovan::base {

// ---------------------------------------------------------------- 32-bit floats

// The double nearest to the float's shortest round-trip text (0.7f -> 0.7).
double f32_shortest_as_double(float f);

// A 32-bit float written as the double of its shortest text, in every format (MessagePack
// float 64); a value that is not finite is written as null.
Value write_f32(const float& f, const WriteCtx& ctx);

// A 32-bit float with two forms: JSON and TOML text show its shortest text (0.7, 1.0), the
// system's JSON value holds it exactly widened (0.699999988079071), MessagePack writes float
// 32. A value that is not finite is written as null.
Value write_f32_shortest(const float& f, const WriteCtx& ctx);
Value write_opt_f32_shortest(const std::optional<float>& f, const WriteCtx& ctx);

// A 32-bit float that must be finite: a value that is not, or lies beyond the 32-bit range,
// fails with "invalid value: ..., expected a finite f32" (naming the field as it unwinds).
DecodeStatus read_finite_f32(const Value& v, float& out);
DecodeStatus read_opt_finite_f32(const Value& v, std::optional<float>& out);

// ---------------------------------------------------------------- UUIDs as text

// One of the four text forms (32 digits, hyphenated, in braces, behind urn:uuid:), or
// "UUID parsing failed: ..." naming why; a value that is not a string expects "a formatted
// UUID string".
DecodeStatus read_uuid_text(const Value& v, Uuid& out);
DecodeStatus read_uuid_list(const Value& v, std::vector<Uuid>& out);

// ---------------------------------------------------------------- enumerations and records

// While one is alive on this thread, LenientEnumCodec also takes an empty object in place of
// null ({"running": {}}): the form buffered payload content gives. Reading is synchronous, so
// a thread-local scope follows it exactly.
class EmptyObjectEnumScope {
 public:
  EmptyObjectEnumScope();
  ~EmptyObjectEnumScope();
  EmptyObjectEnumScope(const EmptyObjectEnumScope&) = delete;
  EmptyObjectEnumScope& operator=(const EmptyObjectEnumScope&) = delete;
};
namespace detail {
bool empty_object_enums_active();
}  // namespace detail

// An enumeration read from its name, or from an object with its name as the single key and
// null as the value ({"running": null}; an empty object too inside an EmptyObjectEnumScope).
// Opt in with `template <> struct Codec<E> : LenientEnumCodec<E> {};`.
template <NamedEnum E>
struct LenientEnumCodec {
  static constexpr bool json_positions = true;
  static DecodeStatus read(const Value& v, E& out) {
    if (v.kind == ValueKind::String) return read_name(v, out);
    if (v.kind != ValueKind::Map) return std::unexpected(std::move(invalid_type(v, "string or map")).at(v));
    if (v.entries.size() != 1) return std::unexpected(std::move(invalid_value(v, "map with a single key")).at(v));
    const auto& [key, inner] = v.entries.front();
    if (key.kind != ValueKind::String) return std::unexpected(std::move(invalid_type(key, "a string")).at(key));
    if (auto r = read_name(key, out); !r) return r;
    if (inner.kind == ValueKind::Nil) return {};
    if (inner.kind == ValueKind::Map && inner.entries.empty() && detail::empty_object_enums_active()) return {};
    return std::unexpected(std::move(invalid_type(inner, "unit variant")).at(inner));
  }
  static Value write(const E& e, const WriteCtx&) { return Value::from_string(std::string(enum_to_string(e))); }
  static void emit(ValueWriter& w, const E& e, const WriteCtx&) { w.string(enum_to_string(e)); }

 private:
  static DecodeStatus read_name(const Value& v, E& out) {
    if (auto e = enum_from_string<E>(v.text)) {
      out = *e;
      return {};
    }
    auto texts = enum_texts<E>();
    return std::unexpected(std::move(unknown_variant(v.text, texts)).at(v));
  }
};

// The record layer's codec with the JSON reader's texts: a positional array that is too long
// fails with "invalid length 10, expected 9 elements in sequence", and errors read from JSON
// text name their place. Opt in with
// `template <> struct Codec<R> : JsonRecordCodec<R> {};`.
template <Record T>
struct JsonRecordCodec {
  static constexpr bool json_positions = true;
  static DecodeStatus read(const Value& v, T& out) {
    constexpr std::size_t n = detail::field_count<T>();
    if (v.kind == ValueKind::Array && v.items.size() > n)
      return std::unexpected(
          std::move(invalid_length(v.items.size(), std::to_string(n) + " elements in sequence")).at(v));
    return read_record(v, out);
  }
  static Value write(const T& rec, const WriteCtx& ctx) { return write_record(rec, ctx); }
};

// ---------------------------------------------------------------- text form

// The shortest decimal text that reads back to the value, with ".0" when it has no fraction
// (1.0, 0.7, 1e+20); NaN, inf, -inf.
std::string f32_text(float f);
std::string f64_text(double f);
// `in_progress` -> `InProgress`.
std::string camel_case(std::string_view snake);

// A one-line rendering for people, logs and prompts: a record is `Name { a: 1, b: "x" }` (the
// name alone without fields), texts are debug-quoted, optionals None or Some(..), lists
// [a, b], enumerations by their CamelCase name, a tagged record by its alternative's form.
// A type of its own (an identifier) specialises TextForm<T>.
template <class T, class Enable = void>
struct TextForm;

template <class T>
std::string text_form(const T& value) {
  std::string out;
  TextForm<T>::append(out, value);
  return out;
}

// `Name("text")`, the form of identifier types.
inline void append_named_text(std::string& out, std::string_view name, std::string_view text) {
  out += name;
  out += '(';
  out += utf8::debug_quoted(text);
  out += ')';
}

template <>
struct TextForm<std::string> {
  static void append(std::string& out, const std::string& s) { out += utf8::debug_quoted(s); }
};
template <>
struct TextForm<bool> {
  static void append(std::string& out, bool b) { out += b ? "true" : "false"; }
};
template <std::integral I>
  requires(!std::is_same_v<I, bool>)
struct TextForm<I> {
  static void append(std::string& out, I i) { out += std::to_string(i); }
};
template <>
struct TextForm<float> {
  static void append(std::string& out, float f) { out += f32_text(f); }
};
template <>
struct TextForm<double> {
  static void append(std::string& out, double f) { out += f64_text(f); }
};
template <>
struct TextForm<Uuid> {
  static void append(std::string& out, const Uuid& u) { out += u.to_string(); }
};
template <>
struct TextForm<Timestamp> {
  static void append(std::string& out, const Timestamp& t) { out += t.to_rfc3339(); }
};
template <NamedEnum E>
struct TextForm<E> {
  static void append(std::string& out, E e) { out += camel_case(enum_to_string(e)); }
};
template <class T>
struct TextForm<std::optional<T>> {
  static void append(std::string& out, const std::optional<T>& o) {
    if (!o) {
      out += "None";
      return;
    }
    out += "Some(";
    TextForm<T>::append(out, *o);
    out += ')';
  }
};
template <class T>
struct TextForm<std::vector<T>> {
  static void append(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      TextForm<T>::append(out, v[i]);
    }
    out += ']';
  }
};
template <class V>
struct TextForm<std::map<std::string, V>> {
  static void append(std::string& out, const std::map<std::string, V>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      TextForm<std::string>::append(out, k);
      out += ": ";
      TextForm<V>::append(out, v);
    }
    out += '}';
  }
};

template <Record T>
  requires(!requires { T::tagged; })
struct TextForm<T> {
  static void append(std::string& out, const T& rec) {
    out += detail::record_name<T>();
    if constexpr (detail::field_count<T>() > 0) {
      out += " { ";
      bool first = true;
      detail::for_each_field<T>([&](const auto& f, auto) {
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += ": ";
        using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
        TextForm<M>::append(out, rec.*(f.member));
      });
      out += " }";
    }
  }
};

// A tagged record (base::TaggedVariant) shows the alternative it holds.
template <class T>
  requires requires { T::tagged; }
struct TextForm<T> {
  static void append(std::string& out, const T& v) {
    std::visit([&](const auto& alt) { TextForm<std::remove_cvref_t<decltype(alt)>>::append(out, alt); }, v.value);
  }
};

}  // namespace kestovan::base
