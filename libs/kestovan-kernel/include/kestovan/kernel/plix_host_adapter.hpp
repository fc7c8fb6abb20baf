#pragma once
// What a scheduled PLIX program of an agent may reach on the host: the adapter allowlist
// decided from the agent's manifest, the switch for adapters declared in the program's own
// graph, and the description of both that the agent-detail route shows.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/types/agent_entry.hpp"

namespace kestovan::kernel {

// Every adapter the PLIX runtime offers, for agents that reach outside themselves.
inline constexpr std::string_view kDefaultPlixHostAdapterAllowlist =
    "core,ext,http,bridge,sqlite,postgres,mysql,redis,dynamodb,airtable,supabase,fs,tools,db,api,cache,queue,txn,"
    "auth,wasm,memory,vector_memory,embedding_memory,code_context,tool_registry,langchain_tool,llm,llm_query,fanout,"
    "web,tiktok";

struct PlixHostAdapterAllowlist {
  bool from_metadata = false;
  std::string list;
};

// Metadata "plix_host_adapter_allowlist" (a text; blank, "-" or "off" turn it off), else the
// default list for an agent with network, tools, shell or XWP-connect grants or spawn
// rights, else none.
std::optional<PlixHostAdapterAllowlist> resolve_plix_host_adapter_allowlist_for_entry(const types::AgentEntry& entry);

// Metadata "plix_allow_ir_declared_adapters": a boolean, or a text where "0", "no", "off"
// and "false" mean off; on otherwise.
bool plix_allow_ir_declared_adapters_from_manifest(const types::AgentManifest& manifest);

// The object {"source", "summary", "plix_allow_ir_declared_adapters", and "allowlist" or
// "adapter_count" by source} describing the agent's scheduled-program limits.
nlohmann::json scheduled_plix_host_adapter_info(const types::AgentEntry& entry);

}  // namespace kestovan::kernel
