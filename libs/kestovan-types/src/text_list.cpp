#include "kestovan/types/text_list.hpp"

#include "kestovan/base/utf8.hpp"

namespace kestovan::types {

std::string text_list_element(const base::Value& v) {
  using base::ValueKind;
  switch (v.kind) {
    case ValueKind::String:
    case ValueKind::DateTime:  // a TOML date-time keeps the text it was written as
      return v.text;
    case ValueKind::Bool:
      return v.boolean ? "true" : "false";
    default: {
      // Numbers, arrays and tables as JSON writes them; what JSON cannot hold (a float
      // that is not finite, say) reads as null.
      auto text = base::emit_json(v);
      return text ? std::move(*text) : std::string("null");
    }
  }
}

base::DecodeStatus read_text_list(const base::Value& v, std::vector<std::string>& out) {
  if (v.kind != base::ValueKind::Array) return std::unexpected(base::invalid_type(v, "a sequence"));
  std::vector<std::string> result;
  result.reserve(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    const auto& item = v.items[i];
    if (item.kind == base::ValueKind::String && !base::utf8::is_valid(item.text))
      return std::unexpected(std::move(base::invalid_value(item, "a string")).at(item).under_index(i));
    result.push_back(text_list_element(item));
  }
  out = std::move(result);
  return {};
}

}  // namespace kestovan::types
