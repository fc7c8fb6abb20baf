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

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::MemoryConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::NetworkConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::LlmConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::DefaultModelConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::A2aConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::McpStdioTransport);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::McpSseTransport);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::McpHttpTransport);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::McpServerConfigEntry);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::FallbackProviderConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ExtensionsConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AuthConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::PairingConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::BudgetConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AutoReplyConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::WebhookTriggerConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ConversationTelemetryConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::MarrowixWorkspaceConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ReloadConfig);
