#pragma once
// Tagged variants in the record layer: a record that is one of several alternatives, with a
// tag naming which one it is. The wrapper declares its alternatives, their tags and its form
// once; read_tagged and write_tagged give every format's reader and writer from that.
//
//   struct CronScheduleAlternatives {
//     struct At { base::Timestamp at; static constexpr auto fields = ...; };
//     struct Every { std::uint64_t every_secs = 0; static constexpr auto fields = ...; };
//     using Variant = std::variant<At, Every>;
//   };
//   struct CronSchedule : base::TaggedVariant<CronSchedule, CronScheduleAlternatives> {
//     using TaggedVariant::TaggedVariant;
//     static constexpr auto tagged = base::internally_tagged<Variant>("kind", "at", "every").named("CronSchedule");
//   };
//
// The alternatives sit in a struct of their own so the wrapper can name them before its body;
// the wrapper inherits them, so they still read as CronSchedule::At. Alternatives declared
// elsewhere are given as a std::variant instead. The wrapper's Codec calls
// read_tagged/write_tagged.
//
// The forms:
//   internally tagged  {"kind": "every", "every_secs": 60}   the tag beside the alternative's fields
//   externally tagged  "AdHoc" or {"Workflow": {...}}        the tag alone, or as the only key
//   adjacently tagged  {"type": "Message", "data": {...}}    the tag and the content side by side
// An alternative that is an empty struct without a field list is a unit: its tag is all there
// is of it. Other alternatives are records (their fields) or any type with a Codec of its own
// (internally tagged, one that writes a map).
//
// Reading, internally tagged: the first key equal to the tag key holds the tag (with
// duplicate_tag_is_error(), a second one fails the read), the other keys are the
// alternative's fields; with positional(), [tag, field values...] is read as well. A tag naming no alternative fails
// with "unknown variant ..." listing every tag, or reads as the unknown_as<A>() alternative. Errors of the
// alternative's fields are passed on as the record reader reports them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestovan/base/record.hpp"

namespace kestovan::base {

enum class Tagging : std::uint8_t { Internal, External, Adjacent };

// An alternative with nothing but its tag.
template <class A>
concept TaggedUnit = std::is_class_v<A> && std::is_empty_v<A> && !Record<A>;

template <class Variant>
struct TaggedForm;

template <class... Alt>
struct TaggedForm<std::variant<Alt...>> {
  static constexpr std::size_t kSize = sizeof...(Alt);

  Tagging tagging = Tagging::Internal;
  std::array<std::string_view, kSize> tags{};  // one per alternative, in order
  std::string_view key;                        // internally and adjacently tagged: the tag's key
  std::string_view content_key;                // adjacently tagged: the content's key
  std::string_view enum_name;                  // in "invalid type: ..., expected ... enum X"
  std::size_t fallback = kSize;                // what an unknown tag reads as; kSize: nothing
  std::string_view positional_expected;        // set: [tag, fields...] is read too
  bool duplicate_tag_fails = false;
  bool tag_errors_under_key = false;
  bool tags_as_bytes = false;
  bool toml_texts = false;
  bool empty_positional_missing_tag = false;

  constexpr TaggedForm named(std::string_view name) const { return with(&TaggedForm::enum_name, name); }
  // An unknown tag (or one that is no text) reads as alternative A instead of failing.
  template <class A>
  constexpr TaggedForm unknown_as() const {
    static_assert(index_of_type<A>() < kSize, "the fallback must be one of the alternatives");
    return with(&TaggedForm::fallback, index_of_type<A>());
  }
  // Internally tagged: also read [tag, field values...]; an empty array fails with
  // "invalid length 0, expected <expected_when_empty>".
  constexpr TaggedForm positional(std::string_view expected_when_empty) const {
    return with(&TaggedForm::positional_expected, expected_when_empty);
  }
  // The same, where an empty array fails as an object without the tag: "missing field `key`".
  constexpr TaggedForm positional_missing_tag_when_empty() const {
    return positional("-").with(&TaggedForm::empty_positional_missing_tag, true);
  }
  // Internally tagged: a second tag key fails with "duplicate field `key`" (otherwise the
  // first one counts).
  constexpr TaggedForm duplicate_tag_is_error() const { return with(&TaggedForm::duplicate_tag_fails, true); }
  // Errors about the tag itself carry the tag key in their path.
  constexpr TaggedForm tag_errors_name_key() const { return with(&TaggedForm::tag_errors_under_key, true); }
  // MessagePack bin tags are read as text (stored records may carry names as raw bytes).
  constexpr TaggedForm tags_may_be_bytes() const { return with(&TaggedForm::tags_as_bytes, true); }
  // Externally tagged, read from TOML: the TOML reader's texts for a one-key table of the
  // wrong size ("wanted exactly 1 element, ...") and for a bare tag of an alternative with
  // fields ("invalid type: unit variant, expected struct variant X").
  constexpr TaggedForm with_toml_texts() const { return with(&TaggedForm::toml_texts, true); }

  // The alternative a tag names; kSize when none.
  constexpr std::size_t index_of(std::string_view tag) const {
    for (std::size_t i = 0; i < kSize; ++i)
      if (tags[i] == tag) return i;
    return kSize;
  }
  // Whether a value may hold a tag.
  constexpr bool is_tag_text(const Value& v) const {
    return v.kind == ValueKind::String || (tags_as_bytes && v.kind == ValueKind::Binary);
  }

 private:
  template <class M>
  constexpr TaggedForm with(M TaggedForm::* member, M value) const {
    TaggedForm f = *this;
    f.*member = value;
    return f;
  }
  template <class A>
  static constexpr std::size_t index_of_type() {
    constexpr bool matches[] = {std::is_same_v<A, Alt>...};
    for (std::size_t i = 0; i < kSize; ++i)
      if (matches[i]) return i;
    return kSize;
  }
};

template <class Variant, class... Tags>
constexpr TaggedForm<Variant> internally_tagged(std::string_view key, Tags... tags) {
  static_assert(sizeof...(Tags) == std::variant_size_v<Variant>, "one tag per alternative");
  TaggedForm<Variant> f;
  f.tagging = Tagging::Internal;
  f.key = key;
  f.tags = {std::string_view(tags)...};
  return f;
}

template <class Variant, class... Tags>
constexpr TaggedForm<Variant> externally_tagged(Tags... tags) {
  static_assert(sizeof...(Tags) == std::variant_size_v<Variant>, "one tag per alternative");
  TaggedForm<Variant> f;
  f.tagging = Tagging::External;
  f.tags = {std::string_view(tags)...};
  return f;
}

template <class Variant, class... Tags>
constexpr TaggedForm<Variant> adjacently_tagged(std::string_view key, std::string_view content_key, Tags... tags) {
  static_assert(sizeof...(Tags) == std::variant_size_v<Variant>, "one tag per alternative");
  TaggedForm<Variant> f;
  f.tagging = Tagging::Adjacent;
  f.key = key;
  f.content_key = content_key;
  f.tags = {std::string_view(tags)...};
  return f;
}

namespace detail {
// The alternatives a wrapper holds: a struct declaring them (nested, ending with
// `using Variant = std::variant<...>`), whose names the wrapper then inherits, or a
// std::variant of types declared elsewhere.
template <class Alternatives>
struct AlternativesOf : Alternatives {
  using Variant = typename Alternatives::Variant;
};
template <class... Alt>
struct AlternativesOf<std::variant<Alt...>> {
  using Variant = std::variant<Alt...>;
};
}  // namespace detail

// The wrapper every tagged record derives from: the variant, a converting constructor from
// any alternative, get_if, equality and the tag of the held alternative. `Self` declares
// `static constexpr auto tagged`, a TaggedForm of `Variant`.
template <class Self, class Alternatives>
struct TaggedVariant : detail::AlternativesOf<Alternatives> {
  using Variant = typename detail::AlternativesOf<Alternatives>::Variant;
  Variant value;

  TaggedVariant() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_base_of_v<TaggedVariant, std::remove_cvref_t<T>>)
  TaggedVariant(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  // The held alternative's tag, as written.
  std::string_view tag() const { return Self::tagged.tags[value.index()]; }

  friend bool operator==(const TaggedVariant& a, const TaggedVariant& b) { return a.value == b.value; }
};

namespace detail {

template <class A>
DecodeStatus read_alternative_body(const Value& body, A& alt) {
  if constexpr (TaggedUnit<A>)
    return {};
  else if constexpr (Record<A>)
    return read_record(body, alt);
  else
    return Codec<A>::read(body, alt);
}

// Sets `out` to a fresh alternative `index`, read from `body` (a unit has none to read).
template <class... Alt>
DecodeStatus read_alternative(std::size_t index, const Value* body, std::variant<Alt...>& out) {
  DecodeStatus result{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      if (J != index) return;
      std::variant_alternative_t<J, std::variant<Alt...>> alt{};
      if (body) result = read_alternative_body(*body, alt);
      if (result) out.template emplace<J>(std::move(alt));
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::index_sequence_for<Alt...>{});
  return result;
}

template <class A>
Value write_alternative_body(const A& alt, const WriteCtx& ctx) {
  if constexpr (Record<A>)
    return write_record(alt, ctx);
  else
    return Codec<A>::write(alt, ctx);
}

template <class A>
void emit_alternative_body(ValueWriter& w, const A& alt, const WriteCtx& ctx) {
  if constexpr (Record<A>)
    emit_record(w, alt, ctx);
  else
    emit_value(w, alt, ctx);
}

// What a bare tag of an alternative with content was expected to be: "struct variant" (with
// the record's name in the TOML texts) or "newtype variant".
template <class A>
std::string alternative_expectation(bool named) {
  if constexpr (Record<A>)
    return named ? "struct " + std::string(record_name<A>()) : "struct variant";
  else
    return "newtype variant";
}

template <class... Alt>
std::string expectation_at(std::size_t index, bool named) {
  std::string out;
  std::size_t i = 0;
  ((i++ == index ? (void)(out = alternative_expectation<Alt>(named)) : void()), ...);
  return out;
}

template <class... Alt>
bool is_unit_at(std::size_t index) {
  constexpr bool units[] = {TaggedUnit<Alt>...};
  return units[index];
}

template <class Form>
DecodeError tag_error(const Form& f, DecodeError e) {
  if (f.tag_errors_under_key) return std::move(e).under(std::string(f.key));
  return e;
}

// The alternative a tag value names, or the form's fallback; an error when neither.
template <class Form>
std::expected<std::size_t, DecodeError> resolve_tag(const Form& f, const Value& tag) {
  std::size_t index = f.is_tag_text(tag) ? f.index_of(tag.text) : Form::kSize;
  if (index != Form::kSize) return index;
  if (f.fallback != Form::kSize) return f.fallback;
  if (!f.is_tag_text(tag)) return std::unexpected(tag_error(f, invalid_type(tag, "variant identifier")));
  return std::unexpected(tag_error(f, std::move(unknown_variant(tag.text, f.tags)).at(tag)));
}

template <class... Alt>
DecodeStatus read_internal(const Value& v, std::variant<Alt...>& out, const TaggedForm<std::variant<Alt...>>& f) {
  const Value* tag = nullptr;
  const Value* fields = &v;
  Value rest;
  if (v.kind == ValueKind::Map) {
    for (const auto& [key, val] : v.entries) {
      if (key.kind != ValueKind::String || key.text != f.key) continue;
      if (!tag) {
        tag = &val;
        if (!f.duplicate_tag_fails) break;
      } else {
        return std::unexpected(std::move(duplicate_field(f.key)).at(key));
      }
    }
    if (!tag) return std::unexpected(missing_field(f.key));
  } else if (v.kind == ValueKind::Array && !f.positional_expected.empty()) {
    if (v.items.empty())
      return std::unexpected(f.empty_positional_missing_tag ? missing_field(f.key)
                                                            : invalid_length(0, f.positional_expected));
    tag = &v.items.front();
    rest = Value::array();
    rest.items.assign(v.items.begin() + 1, v.items.end());
    fields = &rest;
  } else {
    return std::unexpected(invalid_type(v, "internally tagged enum " + std::string(f.enum_name)));
  }
  auto index = resolve_tag(f, *tag);
  if (!index) return std::unexpected(std::move(index.error()));
  return read_alternative(*index, fields, out);
}

template <class... Alt>
DecodeStatus read_external(const Value& v, std::variant<Alt...>& out, const TaggedForm<std::variant<Alt...>>& f) {
  if (f.is_tag_text(v)) {
    auto index = resolve_tag(f, v);
    if (!index) return std::unexpected(std::move(index.error()));
    if (is_unit_at<Alt...>(*index)) return read_alternative(*index, nullptr, out);
    if (f.toml_texts)
      return std::unexpected(
          std::move(custom_error("invalid type: unit variant, expected " + expectation_at<Alt...>(*index, true)))
              .at(v));
    return std::unexpected(invalid_type(v, expectation_at<Alt...>(*index, false)));
  }
  if (v.kind != ValueKind::Map) return std::unexpected(invalid_type(v, "enum " + std::string(f.enum_name)));
  if (v.entries.size() != 1) {
    if (!f.toml_texts)
      return std::unexpected(std::move(invalid_length(v.entries.size(), "map with a single key")).at(v));
    return std::unexpected(std::move(custom_error(v.entries.empty() ? "wanted exactly 1 element, found 0 elements"
                                                                    : "wanted exactly 1 element, more than 1 element"))
                               .at(v));
  }
  const auto& [key, body] = v.entries.front();
  if (!f.is_tag_text(key)) return std::unexpected(invalid_type(key, "variant identifier"));
  auto index = resolve_tag(f, key);
  if (!index) return std::unexpected(std::move(index.error()));
  if (is_unit_at<Alt...>(*index)) return read_alternative(*index, nullptr, out);
  if (auto r = read_alternative(*index, &body, out); !r)
    return std::unexpected(std::move(r.error()).at(body).under(key.text));
  return {};
}

template <class... Alt>
DecodeStatus read_adjacent(const Value& v, std::variant<Alt...>& out, const TaggedForm<std::variant<Alt...>>& f) {
  if (v.kind != ValueKind::Map)
    return std::unexpected(invalid_type(v, "adjacently tagged enum " + std::string(f.enum_name)));
  const Value* tag = v.find(f.key);
  if (!tag) return std::unexpected(missing_field(f.key));
  auto index = resolve_tag(f, *tag);
  if (!index) return std::unexpected(std::move(index.error()));
  if (is_unit_at<Alt...>(*index)) return read_alternative(*index, nullptr, out);
  const Value* content = v.find(f.content_key);
  if (!content) return std::unexpected(missing_field(f.content_key));
  if (auto r = read_alternative(*index, content, out); !r)
    return std::unexpected(std::move(r.error()).at(*content).under(std::string(f.content_key)));
  return {};
}

}  // namespace detail

template <class... Alt>
DecodeStatus read_tagged(const Value& v, std::variant<Alt...>& out, const TaggedForm<std::variant<Alt...>>& form) {
  switch (form.tagging) {
    case Tagging::Internal:
      return detail::read_internal(v, out, form);
    case Tagging::External:
      return detail::read_external(v, out, form);
    case Tagging::Adjacent:
      return detail::read_adjacent(v, out, form);
  }
  return {};
}

template <class... Alt>
Value write_tagged(const std::variant<Alt...>& value, const TaggedForm<std::variant<Alt...>>& form,
                   const WriteCtx& ctx) {
  return std::visit(
      [&](const auto& alt) -> Value {
        using A = std::remove_cvref_t<decltype(alt)>;
        Value tag = Value::from_string(std::string(form.tags[value.index()]));
        if (form.tagging == Tagging::External) {
          if constexpr (TaggedUnit<A>) {
            return tag;
          } else {
            Value m = Value::map();
            m.entries.emplace_back(std::move(tag), detail::write_alternative_body(alt, ctx));
            return m;
          }
        }
        Value m = Value::map();
        m.entries.emplace_back(Value::from_string(std::string(form.key)), std::move(tag));
        if constexpr (!TaggedUnit<A>) {
          if (form.tagging == Tagging::Adjacent) {
            m.entries.emplace_back(Value::from_string(std::string(form.content_key)),
                                   detail::write_alternative_body(alt, ctx));
          } else {
            // Internally tagged: the alternative's own entries follow the tag.
            Value fields = detail::write_alternative_body(alt, ctx);
            m.entries.reserve(fields.entries.size() + 1);
            for (auto& e : fields.entries) m.entries.push_back(std::move(e));
          }
        }
        return m;
      },
      value);
}

// What write_tagged's Value gives, written straight into a writer.
template <class... Alt>
void emit_tagged(ValueWriter& w, const std::variant<Alt...>& value, const TaggedForm<std::variant<Alt...>>& form,
                 const WriteCtx& ctx) {
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        const std::string_view tag = form.tags[value.index()];
        if (form.tagging == Tagging::External) {
          if constexpr (TaggedUnit<A>) {
            w.string(tag);
          } else {
            w.begin_map(1);
            w.string(tag);
            detail::emit_alternative_body(w, alt, ctx);
            w.end();
          }
          return;
        }
        if constexpr (TaggedUnit<A>) {
          w.begin_map(1);
          w.string(form.key);
          w.string(tag);
          w.end();
        } else if (form.tagging == Tagging::Adjacent) {
          w.begin_map(2);
          w.string(form.key);
          w.string(tag);
          w.string(form.content_key);
          detail::emit_alternative_body(w, alt, ctx);
          w.end();
        } else if constexpr (Record<A>) {
          // Internally tagged: the alternative's own entries follow the tag.
          w.begin_map(1 + detail::count_written_fields(&alt, detail::emit_table<A>));
          w.string(form.key);
          w.string(tag);
          detail::emit_field_entries(w, &alt, detail::emit_table<A>, ctx);
          w.end();
        } else {
          const Value fields = Codec<A>::write(alt, ctx);
          w.begin_map(1 + fields.entries.size());
          w.string(form.key);
          w.string(tag);
          for (const auto& [k, v] : fields.entries) {
            w.value(k);
            w.value(v);
          }
          w.end();
        }
      },
      value);
}

// The same for a TaggedVariant wrapper, with its own form.
template <class W>
  requires requires { W::tagged; }
DecodeStatus read_tagged(const Value& v, W& out) {
  return read_tagged(v, out.value, W::tagged);
}

template <class W>
  requires requires { W::tagged; }
Value write_tagged(const W& w, const WriteCtx& ctx) {
  return write_tagged(w.value, W::tagged, ctx);
}

template <class W>
requires requires { W::tagged; }
void emit_tagged(ValueWriter& out, const W& w, const WriteCtx& ctx) { emit_tagged(out, w.value, W::tagged, ctx); }

}  // namespace kestovan::base
