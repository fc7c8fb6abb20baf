#include "kestovan/types/config/service_sections.hpp"

namespace kestovan::types {

std::string default_memory_shard_mode() { return "single"; }

}  // namespace kestovan::types

namespace kestovan::base {

DecodeStatus Codec<types::McpTransportEntry>::read(const Value& v, types::McpTransportEntry& out) {
  return read_tagged(v, out, types::kMcpTransportForm);
}

Value Codec<types::McpTransportEntry>::write(const types::McpTransportEntry& t, const WriteCtx& ctx) {
  return write_tagged(t, types::kMcpTransportForm, ctx);
}

}  // namespace kestovan::base
