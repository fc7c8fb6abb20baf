// The per-chat-session cache of PLIX MCP state, the wizard state handed back to the server and
// the argument repairs of PLIX MCP calls. One process-wide table under one lock, held only for
// pruning, one lookup and one update; entries leave 24 hours after their last store.

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>

#include "kestovan/base/crypto.hpp"
#include "kestovan/base/siphash.hpp"
#include "kestovan/runtime/mcp/mcp_plix_session.hpp"

namespace kestovan::runtime::mcp::mcp_plix_session {

namespace {

using PlixClock = std::chrono::steady_clock;
constexpr auto kPlixEntryLifetime = std::chrono::hours(24);

struct StoredText {
  std::optional<std::string> text;
  std::optional<std::uint64_t> hash;
};

struct CacheEntry {
  StoredText capabilities, recommended_next, contract_alignment, wizard_hint;
  std::optional<nlohmann::json> wizard_state_json;
  PlixClock::time_point updated_at;
};

struct PlixCache {
  std::mutex mutex;
  std::map<std::string, CacheEntry> entries;
  bool unusable = false;  // an operation failed while it held the lock
};

PlixCache& plix_cache() {
  static PlixCache cache;
  return cache;
}

void prune_locked(PlixCache& c, PlixClock::time_point now) {
  std::erase_if(c.entries, [&](const auto& kv) { return kv.second.updated_at + kPlixEntryLifetime <= now; });
}

CacheEntry& entry_locked(PlixCache& c, const types::SessionId& session, PlixClock::time_point now) {
  auto [it, fresh] = c.entries.try_emplace(session.to_string());
  if (fresh) it->second.updated_at = now;
  return it->second;
}

// Runs `body` on the locked table after pruning; a failure inside makes the table unusable.
template <class F>
auto with_cache(F&& body) -> std::optional<decltype(body(std::declval<PlixCache&>()))> {
  const auto now = PlixClock::now();
  PlixCache& c = plix_cache();
  std::lock_guard lock(c.mutex);
  if (c.unusable) return std::nullopt;
  try {
    prune_locked(c, now);
    return body(c);
  } catch (...) {
    c.unusable = true;
    return std::nullopt;
  }
}

enum class Kind : std::uint8_t { Capabilities, RecommendedNext, ContractAlignment, WizardHint };

StoredText& slot(CacheEntry& e, Kind k) {
  switch (k) {
    case Kind::Capabilities:
      return e.capabilities;
    case Kind::RecommendedNext:
      return e.recommended_next;
    case Kind::ContractAlignment:
      return e.contract_alignment;
    case Kind::WizardHint:
      break;
  }
  return e.wizard_hint;
}

bool store_step(const types::SessionId& session, Kind kind, std::string text, std::uint64_t hash) {
  const auto now = PlixClock::now();
  auto changed = with_cache([&](PlixCache& c) {
    CacheEntry& e = entry_locked(c, session, now);
    StoredText& s = slot(e, kind);
    const bool same = s.hash && *s.hash == hash;
    if (!same) {
      s.hash = hash;
      s.text = std::move(text);
    }
    e.updated_at = now;
    return !same;
  });
  return changed.value_or(false);
}

constexpr std::array<std::string_view, 5> kCodeFromSource = {"mcp_plix_plix_run", "mcp_plix_plix_compile",
                                                             "mcp_plix_plix_validate", "mcp_plix_plix_security_report",
                                                             "mcp_plix_plix_ptc_signature_check"};
constexpr std::array<std::string_view, 7> kWizardStateInjected = {
    "mcp_plix_plix_run",          "mcp_plix_plix_compile",          "mcp_plix_plix_validate",
    "mcp_plix_plix_get_started",  "mcp_plix_plix_capabilities",     "mcp_plix_plix_adapter_contract",
    "mcp_plix_plix_wizard_checkpoint"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view tool) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

bool nonempty_string(const nlohmann::json& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::uint64_t short_hash64(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  return base::siphash13(bytes, 0, 0);
}

std::string content_sha16(std::string_view text) {
  const auto digest = base::sha256(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto b = static_cast<unsigned char>(digest[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

PlixMcpChanges on_mcp_plix_tool_result(const types::SessionId& session, std::string_view tool,
                                       std::string_view result) {
  PlixMcpChanges changes;
  if (!tool.starts_with("mcp_plix_")) return changes;
  const nlohmann::json parsed = nlohmann::json::parse(result, nullptr, false);
  if (parsed.is_discarded()) return changes;
  if (tool == "mcp_plix_plix_capabilities")
    if (auto digest = format_capabilities_digest(parsed))
      changes.capabilities = store_step(session, Kind::Capabilities, std::move(*digest), short_hash64(result));
  if (parsed.is_object() && parsed.contains("recommended_next_tools"))
    if (auto echo = format_recommended_next_tools_echo(parsed)) {
      const std::uint64_t h = short_hash64(*echo);
      changes.recommended_next_tools = store_step(session, Kind::RecommendedNext, std::move(*echo), h);
    }
  if (tool == "mcp_plix_plix_get_started") {
    if (auto hint = format_wizard_hint(parsed)) {
      const std::uint64_t h = short_hash64(*hint);
      changes.wizard_state = store_step(session, Kind::WizardHint, std::move(*hint), h);
    }
  } else if (tool == "mcp_plix_plix_compile" || tool == "mcp_plix_plix_validate") {
    if (auto note = format_contract_alignment_note(parsed)) {
      const std::uint64_t h = short_hash64(*note);
      (void)store_step(session, Kind::ContractAlignment, std::move(*note), h);
    }
  }
  if (parsed.is_object())
    if (auto it = parsed.find("wizard_state_json"); it != parsed.end() && !it->is_null()) {
      const auto now = PlixClock::now();
      (void)with_cache([&](PlixCache& c) {
        CacheEntry& e = entry_locked(c, session, now);
        e.wizard_state_json = *it;
        e.updated_at = now;
        return true;
      });
    }
  return changes;
}

PlixPromptExtras session_prompt_extras(const types::SessionId& session) {
  auto extras = with_cache([&](PlixCache& c) {
    PlixPromptExtras out;
    auto it = c.entries.find(session.to_string());
    if (it == c.entries.end()) return out;
    out.capabilities_digest = it->second.capabilities.text;
    out.recommended_next_echo = it->second.recommended_next.text;
    out.contract_alignment_note = it->second.contract_alignment.text;
    out.wizard_hint = it->second.wizard_hint.text;
    return out;
  });
  return extras.value_or(PlixPromptExtras{});
}

void inject_cached_wizard_state_json(const types::SessionId& session, std::string_view tool,
                                     nlohmann::json& arguments) {
  if (!listed(kWizardStateInjected, tool) || !arguments.is_object()) return;
  if (auto it = arguments.find("wizard_state_json"); it != arguments.end() && !it->is_null()) return;
  auto cached = with_cache([&](PlixCache& c) -> std::optional<nlohmann::json> {
    auto it = c.entries.find(session.to_string());
    if (it == c.entries.end()) return std::nullopt;
    return it->second.wizard_state_json;
  });
  if (cached && *cached) arguments["wizard_state_json"] = std::move(**cached);
}

void normalize_mcp_plix_arg_shape(std::string_view tool, nlohmann::json& arguments) {
  if (!tool.starts_with("mcp_plix_") || !arguments.is_object()) return;
  if (listed(kCodeFromSource, tool)) {
    if (!nonempty_string(arguments, "code") && nonempty_string(arguments, "source"))
      arguments["code"] = arguments["source"];
    arguments.erase("source");
  }
  if (tool == "mcp_plix_plix_run") {
    auto frame = arguments.find("frame");
    if (frame == arguments.end() || !frame->is_object())
      if (auto input = arguments.find("input"); input != arguments.end() && input->is_object())
        arguments["frame"] = *input;
    arguments.erase("input");
  }
}

void age_session_cache_for_test(PlixClock::duration age) {
  PlixCache& c = plix_cache();
  std::lock_guard lock(c.mutex);
  for (auto& [id, e] : c.entries) e.updated_at -= age;
}

}  // namespace kestovan::runtime::mcp::mcp_plix_session
