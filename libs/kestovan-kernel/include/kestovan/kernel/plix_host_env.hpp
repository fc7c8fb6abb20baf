#pragma once
// What a PLIX program run as a child of the daemon may reach: the host-adapter allowlist and
// the switch for adapters declared in the program's graph, both decided from the owning
// agent's manifest and handed over in the child's environment, with the credentials the
// PLIX adapters read and the daemon's base URL.

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/types/agent.hpp"
#include "kestovan/types/agent_entry.hpp"

namespace kestovan::kernel {

inline constexpr std::string_view kDefaultPlixHostAdapterAllowlist =
    "core,ext,http,bridge,sqlite,postgres,mysql,redis,dynamodb,airtable,supabase,fs,tools,db,api,cache,queue,txn,"
    "auth,wasm,memory,vector_memory,embedding_memory,code_context,tool_registry,langchain_tool,llm,llm_query,fanout,"
    "web,tiktok";

// The credential variables a PLIX child receives when they resolve, in lookup order.
inline constexpr std::array<std::string_view, 51> kPlixCredentialEnvKeys = {
    "OPENROUTER_API_KEY",
    "GROQ_API_KEY",
    "ANTHROPIC_API_KEY",
    "OPENAI_API_KEY",
    "COHERE_API_KEY",
    "MISTRAL_API_KEY",
    "GOOGLE_API_KEY",
    "GEMINI_API_KEY",
    "XAI_API_KEY",
    "PERPLEXITY_API_KEY",
    "PLIX_WEB_MODEL",
    "MARROWIX_BIN",
    "MARROWIX_TARGET",
    "MARROWIX_NOTIFY_CHANNEL",
    "MARROWIX_WORKSPACE",
    "KESTOVAN_SKILLS_WORKSPACE",
    "MARROWIX_CONFIG",
    "MARROWIX_BOOTSTRAP_PREFER_SESSION_CONTEXT",
    "PLIX_FS_ROOT",
    "PLIX_MEMORY_DB",
    "DUSKWELL_MEMORY_DB",
    "KESTOVAN_MEMORY_DB",
    "KESTOVAN_MEMORY_DIR",
    "KESTOVAN_DAILY_MEMORY_DIR",
    "KESTOVAN_WORKSPACE",
    "MONITOR_CACHE_JSON",
    "PLIX_CACHE_JSON",
    "PLIX_SOLANA_RPC_URL",
    "PLIX_PYTH_HERMES_URL",
    "PLIX_SOLANA_KEYPAIR_JSON",
    "PLIX_POSTGRES_URL",
    "PLIX_POSTGRES_PASSWORD",
    "PLIX_MYSQL_URL",
    "PLIX_MYSQL_PASSWORD",
    "PLIX_REDIS_URL",
    "PLIX_REDIS_PASSWORD",
    "PLIX_DYNAMODB_URL",
    "PLIX_AIRTABLE_API_KEY",
    "PLIX_AIRTABLE_BASE_ID",
    "PLIX_SUPABASE_URL",
    "PLIX_SUPABASE_ANON_KEY",
    "PLIX_SUPABASE_SERVICE_ROLE_KEY",
    "PLIX_SUPABASE_DB_URL",
    "PLIX_SESSION_KEY",
    "PLIX_VECTOR_MEMORY_PATH",
    "PLIX_CODE_CONTEXT_STORE",
    "KESTOVAN_TOKEN_AUDIT",
    "DUSKWELL_TOKEN_AUDIT",
    "BRAVE_API_KEY",
    "SERPER_API_KEY",
    "TAVILY_API_KEY",
};
// Tried after them.
inline constexpr std::array<std::string_view, 4> kPlixExtensionEnvKeys = {"SOCIAL_MONITOR_QUERY", "LEADS_CSV",
                                                                          "CRM_API_BASE", "CRM_DB_PATH"};

struct PlixAllowlistDecision {
  bool from_metadata = false;
  std::string list;
  friend bool operator==(const PlixAllowlistDecision&, const PlixAllowlistDecision&) = default;
};

// The manifest's `plix_host_adapter_allowlist` text (none when blank, "-" or "off"), else the
// default full list for an agent with network, tools, shell, spawn or XWP-connect grants,
// else none.
std::optional<PlixAllowlistDecision> resolve_plix_host_adapter_allowlist_for_entry(const types::AgentEntry& entry);
// `plix_allow_ir_declared_adapters`: on unless false or one of "0", "no", "off", "false".
bool plix_allow_ir_declared_adapters_from_manifest(const types::AgentManifest& manifest);
// The object {"source", "summary", "plix_allow_ir_declared_adapters", and "allowlist" or
// "adapter_count" by source} describing the limits of the agent's scheduled programs.
nlohmann::json scheduled_plix_host_adapter_info(const types::AgentEntry& entry);
// "http://" and `api_listen`, a wildcard address ("0.0.0.0:", "[::]:") turned to 127.0.0.1.
std::string plix_daemon_base_url(std::string_view api_listen);

}  // namespace kestovan::kernel
