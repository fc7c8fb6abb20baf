#include "kestovan/types/memory.hpp"

#include "kestovan/base/utf8.hpp"

namespace kestovan::types {

namespace {

constexpr std::array<std::string_view, 9> kEntityForms = {"person",   "organization", "project", "concept", "event",
                                                          "location", "document",     "tool",    "custom"};
constexpr std::array<std::string_view, 9> kEntityDebug = {"Person",   "Organization", "Project", "Concept", "Event",
                                                          "Location", "Document",     "Tool",    "Custom"};

constexpr std::array<std::string_view, 11> kRelationForms = {"works_at", "knows_about", "related_to", "depends_on",
                                                             "owned_by", "created_by",  "located_in", "part_of",
                                                             "uses",     "produces",    "custom"};
constexpr std::array<std::string_view, 11> kRelationDebug = {"WorksAt", "KnowsAbout", "RelatedTo", "DependsOn",
                                                             "OwnedBy", "CreatedBy",  "LocatedIn", "PartOf",
                                                             "Uses",    "Produces",   "Custom"};

// Externally tagged enums with one data-carrying `custom` variant: unit variants are bare
// strings, the custom one an object {"custom": name}.
template <class T, std::size_t N>
base::DecodeStatus read_custom_tagged(const base::Value& v, T& out, const std::array<std::string_view, N>& forms) {
  using Kind = typename T::Kind;
  constexpr std::size_t custom_index = N - 1;
  auto index_of = [&](std::string_view text) -> std::size_t {
    for (std::size_t i = 0; i < N; ++i)
      if (forms[i] == text) return i;
    return N;
  };
  auto unknown = [&](std::string_view text) {
    return std::unexpected(std::move(base::unknown_variant(text, std::span<const std::string_view>(forms))).at(v));
  };
  if (v.kind == base::ValueKind::String) {
    std::size_t i = index_of(v.text);
    if (i == N) return unknown(v.text);
    if (i == custom_index)
      return std::unexpected(base::custom_error("invalid type: unit variant, expected newtype variant"));
    out = T(static_cast<Kind>(i));
    return {};
  }
  if (v.kind == base::ValueKind::Map && v.entries.size() == 1) {
    const auto& [key, val] = v.entries.front();
    if (key.kind != base::ValueKind::String) return std::unexpected(base::invalid_type(key, "variant identifier"));
    std::size_t i = index_of(key.text);
    if (i == N) return unknown(key.text);
    if (i != custom_index)
      return std::unexpected(base::custom_error("invalid type: newtype variant, expected unit variant"));
    std::string name;
    if (auto r = base::Codec<std::string>::read(val, name); !r) return r;
    out = T::custom(std::move(name));
    return {};
  }
  return std::unexpected(base::invalid_type(v, "a variant string or a one-key map"));
}

template <class T, std::size_t N>
base::Value write_custom_tagged(const T& t, const std::array<std::string_view, N>& forms) {
  const auto i = static_cast<std::size_t>(t.kind());
  if (i == N - 1) {
    base::Value m = base::Value::map();
    m.entries.emplace_back(base::Value::from_string("custom"), base::Value::from_string(t.custom_name()));
    return m;
  }
  return base::Value::from_string(std::string(forms[i]));
}

}  // namespace

std::string EntityType::debug_string() const {
  if (kind_ == Kind::Custom) return "Custom(" + base::utf8::debug_quoted(custom_) + ")";
  return std::string(kEntityDebug[static_cast<std::size_t>(kind_)]);
}

std::string RelationType::debug_string() const {
  if (kind_ == Kind::Custom) return "Custom(" + base::utf8::debug_quoted(custom_) + ")";
  return std::string(kRelationDebug[static_cast<std::size_t>(kind_)]);
}

}  // namespace kestovan::types

namespace kestovan::base {

DecodeStatus Codec<types::EntityType>::read(const Value& v, types::EntityType& out) {
  return types::read_custom_tagged(v, out, types::kEntityForms);
}
Value Codec<types::EntityType>::write(const types::EntityType& t, const WriteCtx&) {
  return types::write_custom_tagged(t, types::kEntityForms);
}

DecodeStatus Codec<types::RelationType>::read(const Value& v, types::RelationType& out) {
  return types::read_custom_tagged(v, out, types::kRelationForms);
}
Value Codec<types::RelationType>::write(const types::RelationType& t, const WriteCtx&) {
  return types::write_custom_tagged(t, types::kRelationForms);
}

}  // namespace kestovan::base
