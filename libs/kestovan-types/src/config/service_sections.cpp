#include "kestovan/types/config/service_sections.hpp"

namespace kestovan::types {

std::string default_memory_shard_mode() { return "single"; }

}  // namespace kestovan::types

namespace kestovan::base {

namespace {

// The "type" texts, in the order of the variant's alternatives.
constexpr std::array<std::string_view, 3> kMcpTransportTags = {"stdio", "sse", "http"};

template <class T>
Status read_variant(const Value& v, types::McpTransportEntry& out) {
  T rec{};
  if (auto r = read_record(v, rec); !r) return r;
  out = std::move(rec);
  return {};
}

}  // namespace

Status Codec<types::McpTransportEntry>::read(const Value& v, types::McpTransportEntry& out) {
  if (v.kind != ValueKind::Map) return std::unexpected(invalid_type(v, "internally tagged enum McpTransportEntry"));
  const Value* tag = v.find("type");
  if (tag == nullptr) return std::unexpected(missing_field("type"));
  if (tag->kind != ValueKind::String)
    return std::unexpected(std::move(invalid_type(*tag, "variant identifier")).at(*tag).under("type"));
  if (tag->text == "stdio") return read_variant<types::McpStdioTransport>(v, out);
  if (tag->text == "sse") return read_variant<types::McpSseTransport>(v, out);
  if (tag->text == "http") return read_variant<types::McpHttpTransport>(v, out);
  return std::unexpected(std::move(unknown_variant(tag->text, kMcpTransportTags)).at(*tag).under("type"));
}

Value Codec<types::McpTransportEntry>::write(const types::McpTransportEntry& t, const WriteCtx& ctx) {
  Value fields = std::visit([&](const auto& rec) { return write_record(rec, ctx); }, t);
  Value out = Value::map();
  out.entries.emplace_back(Value::from_string("type"), Value::from_string(std::string(kMcpTransportTags[t.index()])));
  for (auto& e : fields.entries) out.entries.push_back(std::move(e));
  return out;
}

}  // namespace kestovan::base
