#pragma once
// The forms the contract records and graph-memory nodes share beyond the record layer: the
// shortest text of a 32-bit float, enumerations also read from a one-member object, and the
// one-line text form derived from a record's field list.

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"

namespace plix::contracts {

namespace base = kestovan::base;

// The double whose shortest text is the float's own shortest text (0.7f -> 0.7).
double f32_as_shortest_double(float f);
// A 32-bit float field: kept as a 32-bit value, so that the value form (to_json_value) widens it
// exactly (0.7 as 0.699999988079071) while json_text writes its shortest form (0.7). A value that
// is not finite is written as null.
base::Value write_f32(const float& f, const base::WriteCtx& ctx);
base::Value write_opt_f32(const std::optional<float>& f, const base::WriteCtx& ctx);

// Turns every 32-bit float of a written value into the double of its shortest text.
void shorten_f32(base::Value& v);

// The JSON text of these records: keys in declaration order, 32-bit floats in their shortest
// form; `indent` >= 0 pretty-prints.
template <class T>
std::string json_text(const T& t, int indent = -1) {
  base::Value v = base::to_value(t, base::Format::Json);
  shorten_f32(v);
  auto text = base::emit_json(v, indent);
  return text ? std::move(*text) : std::string();
}

// UUIDs of these records: one of the four text forms, or "UUID parsing failed: ..." naming
// why; a value that is not a string expects "a formatted UUID string".
base::DecodeStatus read_uuid_text(const base::Value& v, base::Uuid& out);
base::DecodeStatus read_uuid_list(const base::Value& v, std::vector<base::Uuid>& out);

// The shortest decimal text of a float that reads back to it, with ".0" when it has no
// fraction (1.0, 0.7, 1e20 as 1e20).
std::string f32_text(float f);
std::string f64_text(double f);
// `in_progress` -> `InProgress`.
std::string camel_case(std::string_view snake);

// Reads an enumeration from its name or from {"name": null} / {"name": {}}. An enumeration
// opts in with `struct Codec<E> : LenientEnumCodec<E> {};`.
template <base::NamedEnum E>
base::DecodeStatus read_enum_name(const base::Value& v, E& out) {
  if (auto e = base::enum_from_string<E>(v.text)) {
    out = *e;
    return {};
  }
  auto texts = base::enum_texts<E>();
  return std::unexpected(std::move(base::unknown_variant(v.text, texts)).at(v));
}

template <base::NamedEnum E>
struct LenientEnumCodec {
  static base::DecodeStatus read(const base::Value& v, E& out) {
    using base::ValueKind;
    if (v.kind == ValueKind::String) return read_enum_name(v, out);
    if (v.kind != ValueKind::Map) return std::unexpected(std::move(base::invalid_type(v, "string or map")).at(v));
    if (v.entries.size() != 1) return std::unexpected(std::move(base::invalid_value(v, "map with a single key")).at(v));
    const auto& [key, inner] = v.entries.front();
    if (key.kind != ValueKind::String) return std::unexpected(std::move(base::invalid_type(key, "a string")).at(key));
    if (auto r = read_enum_name(key, out); !r) return r;
    if (inner.kind == ValueKind::Nil || (inner.kind == ValueKind::Map && inner.entries.empty())) return {};
    return std::unexpected(std::move(base::invalid_type(inner, "unit variant")).at(inner));
  }
  static base::Value write(const E& e, const base::WriteCtx&) {
    return base::Value::from_string(std::string(base::enum_to_string(e)));
  }
};

// The record layer's codec with the JSON reader's text for a positional array that is too
// long ("invalid length 10, expected 9 elements in sequence"). A record opts in with
// `struct Codec<R> : ContractRecordCodec<R> {};`.
template <base::Record T>
struct ContractRecordCodec {
  static base::DecodeStatus read(const base::Value& v, T& out) {
    constexpr std::size_t n = base::detail::field_count<T>();
    if (v.kind == base::ValueKind::Array && v.items.size() > n)
      return std::unexpected(
          std::move(base::invalid_length(v.items.size(), std::to_string(n) + " elements in sequence")).at(v));
    return base::read_record(v, out);
  }
  static base::Value write(const T& rec, const base::WriteCtx& ctx) { return base::write_record(rec, ctx); }
};

// ---------------------------------------------------------------- text form

template <class T, class Enable = void>
struct TextForm;

template <class T>
std::string text_form(const T& value) {
  std::string out;
  TextForm<T>::append(out, value);
  return out;
}

template <>
struct TextForm<std::string> {
  static void append(std::string& out, const std::string& s) { out += base::utf8::debug_quoted(s); }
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
struct TextForm<base::Uuid> {
  static void append(std::string& out, const base::Uuid& u) { out += u.to_string(); }
};
template <>
struct TextForm<base::Timestamp> {
  static void append(std::string& out, const base::Timestamp& t) { out += t.to_rfc3339(); }
};
template <base::NamedEnum E>
struct TextForm<E> {
  static void append(std::string& out, E e) { out += camel_case(base::enum_to_string(e)); }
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

// A record: `Name { a: 1, b: "x" }`, or the name alone when it has no fields.
template <base::Record T>
  requires(!requires { T::tagged; })
struct TextForm<T> {
  static void append(std::string& out, const T& rec) {
    out += base::detail::record_name<T>();
    if constexpr (base::detail::field_count<T>() > 0) {
      out += " { ";
      bool first = true;
      base::detail::for_each_field<T>([&](const auto& f, auto) {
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

}  // namespace plix::contracts
