#include "kestovan/types/agent_resources.hpp"

namespace kestovan::types {

namespace {
constexpr std::array<std::string_view, 4> kScheduleNames = {"reactive", "periodic", "proactive", "continuous"};

template <class Variant>
base::Status read_variant_fields(const base::Value& v, std::string_view name, ScheduleMode& out) {
  Variant data{};
  if (auto r = base::read_record(v, data); !r)
    return std::unexpected(std::move(r.error()).at(v).under(std::string(name)));
  out.value = std::move(data);
  return {};
}
}  // namespace

std::string_view ScheduleMode::name() const { return kScheduleNames[value.index()]; }

}  // namespace kestovan::types

namespace kestovan::base {

using types::ScheduleMode;

Status Codec<ScheduleMode>::read(const Value& v, ScheduleMode& out) {
  if (v.kind == ValueKind::String || v.kind == ValueKind::Binary) {
    if (v.text == "reactive") {
      out = ScheduleMode::reactive();
      return {};
    }
    for (std::size_t i = 1; i < types::kScheduleNames.size(); ++i) {
      if (v.text == types::kScheduleNames[i]) {
        // A unit variant where the variant needs its data table.
        std::string variant = std::string(1, static_cast<char>(v.text[0] - 'a' + 'A')) + v.text.substr(1);
        return std::unexpected(
            std::move(custom_error("invalid type: unit variant, expected struct variant ScheduleMode::" + variant))
                .at(v));
      }
    }
    return std::unexpected(std::move(unknown_variant(v.text, types::kScheduleNames)).at(v));
  }
  if (v.kind != ValueKind::Map) return std::unexpected(invalid_type(v, "enum ScheduleMode"));
  if (v.entries.empty()) return std::unexpected(std::move(custom_error("wanted exactly 1 element, found 0 elements")).at(v));
  if (v.entries.size() > 1)
    return std::unexpected(std::move(custom_error("wanted exactly 1 element, more than 1 element")).at(v));

  const auto& [key, data] = v.entries.front();
  if (key.kind != ValueKind::String && key.kind != ValueKind::Binary)
    return std::unexpected(invalid_type(key, "variant identifier"));
  if (key.text == "reactive") {
    out = ScheduleMode::reactive();
    return {};
  }
  if (key.text == "periodic") return types::read_variant_fields<ScheduleMode::Periodic>(data, key.text, out);
  if (key.text == "proactive") return types::read_variant_fields<ScheduleMode::Proactive>(data, key.text, out);
  if (key.text == "continuous") return types::read_variant_fields<ScheduleMode::Continuous>(data, key.text, out);
  return std::unexpected(std::move(unknown_variant(key.text, types::kScheduleNames)).at(key));
}

Value Codec<ScheduleMode>::write(const ScheduleMode& m, const WriteCtx& ctx) {
  if (m.is_reactive()) return Value::from_string("reactive");
  Value data = std::visit(
      [&](const auto& variant) -> Value {
        using V = std::remove_cvref_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, ScheduleMode::Reactive>) return Value::nil();
        else return write_record(variant, ctx);
      },
      m.value);
  Value out = Value::map();
  out.entries.emplace_back(Value::from_string(std::string(m.name())), std::move(data));
  return out;
}

}  // namespace kestovan::base
