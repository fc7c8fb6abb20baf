// Delegation: which agent takes a task that names capabilities rather than an agent. The
// registry is read as a snapshot, so nothing is locked while candidates are scored, a pool
// worker is spawned or embeddings are awaited.
//
// A suspended agent is never chosen: suspending is how the operator (or shutdown) stops an
// agent, and a delegation waking it would undo that without anyone asking.

#include "kestovan/kernel/delegation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "kernel_handle_impl.hpp"
#include "kernel_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/manifest_defaults.hpp"
#include "kestovan/runtime/llm/embedding.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/types/tool_compat.hpp"

namespace kestovan::kernel {

using types::AgentEntry;
using types::AgentId;
using types::Capability;

namespace {

constexpr std::size_t kMinWordBytes = 3;
constexpr double kSemanticScale = 10000.0;
constexpr float kMinNorm = 1e-12f;

std::mt19937_64& delegate_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Each preferred tag counts once when any of the entry's tags equals it.
std::uint64_t preferred_tag_hits(const AgentEntry& entry, const std::vector<std::string>& preferred) {
  std::uint64_t hits = 0;
  for (const auto& want : preferred)
    if (std::any_of(entry.tags.begin(), entry.tags.end(),
                    [&](const std::string& t) { return base::ascii_iequals(t, want); }))
      ++hits;
  return hits;
}

std::vector<std::string> task_words(const std::string& lower_task) {
  std::vector<std::string> words;
  std::string word;
  std::size_t pos = 0;
  while (pos < lower_task.size()) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8::decode(lower_task, pos);
    if (base::utf8::is_alphanumeric(cp)) {
      word.append(lower_task, start, pos - start);
      continue;
    }
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool any_pattern_matches(const std::vector<std::string>& patterns, std::string_view name) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return types::tool_name_matches_filter(p, name); });
}

// The tool names an agent lists literally that its filters let through. The allowlist is
// taken as written: the defaults are not merged into a restriction.
std::vector<std::string> offered_tools(const AgentEntry& e) {
  const types::AgentManifest& m = e.manifest;
  std::vector<std::string> out;
  for (const auto& tool : m.capabilities.tools) {
    if (!m.tool_allowlist.empty() && !any_pattern_matches(m.tool_allowlist, tool)) continue;
    if (any_pattern_matches(m.tool_blocklist, tool)) continue;
    out.push_back(tool);
  }
  return out;
}

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  na = std::sqrt(na);
  nb = std::sqrt(nb);
  if (na < kMinNorm || nb < kMinNorm) return 0.0f;
  return dot / (na * nb);
}

// Negative and NaN similarities add nothing.
std::uint64_t semantic_bonus(float similarity) {
  const double scaled = static_cast<double>(similarity) * kSemanticScale;
  if (!(scaled > 0.0)) return 0;
  return static_cast<std::uint64_t>(scaled);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string join_comma(const std::vector<std::string>& list) { return fmt::format("{}", fmt::join(list, ", ")); }

struct Candidate {
  AgentEntry entry;
  std::uint64_t score = 0;
};

double model_price(const runtime::llm::ModelCatalog& catalog, const types::ModelConfig& model) {
  const types::ModelCatalogEntry* e = catalog.find_model_for_provider(model.model, model.provider);
  if (e == nullptr) e = catalog.find_model(model.model);
  if (e != nullptr) return e->input_cost_per_m + e->output_cost_per_m;
  std::vector<double> prices;
  for (const auto& m : catalog.models())
    if (m.provider == model.provider) prices.push_back(m.input_cost_per_m + m.output_cost_per_m);
  if (prices.empty()) return 1.0;
  std::sort(prices.begin(), prices.end());
  return prices[prices.size() / 2];
}

}  // namespace

void seed_delegate_random(std::uint64_t seed) { delegate_rng().seed(seed); }

std::uint64_t delegate_combined_score(const AgentEntry& entry, std::string_view task,
                                      const std::vector<std::string>& preferred_tags) {
  const std::uint64_t tag_score = preferred_tag_hits(entry, preferred_tags);
  const std::string name = base::utf8::to_lower(entry.name);
  const std::string description = base::utf8::to_lower(entry.manifest.description);
  std::vector<std::string> tags;
  tags.reserve(entry.tags.size());
  for (const auto& t : entry.tags) tags.push_back(base::utf8::to_lower(t));

  std::uint64_t word_score = 0;
  for (const std::string& word : task_words(base::utf8::to_lower(task))) {
    if (word.size() < kMinWordBytes) continue;
    if (name.find(word) != std::string::npos) word_score += 3;
    if (description.find(word) != std::string::npos) word_score += 2;
    for (const auto& t : tags)
      if (t.find(word) != std::string::npos) word_score += 2;
  }
  return word_score + 10 * tag_score;
}

bool agent_entry_satisfies_required_caps(const AgentEntry& entry, const std::vector<Capability>& required) {
  if (required.empty()) return true;
  const std::vector<Capability> grants = manifest_to_capabilities(entry.manifest);
  return std::all_of(required.begin(), required.end(), [&](const Capability& want) {
    return std::any_of(grants.begin(), grants.end(),
                       [&](const Capability& have) { return types::capability_matches(have, want); });
  });
}

std::vector<AgentEntry> prefilter_entries_for_capabilities(std::vector<AgentEntry> entries,
                                                           const std::vector<Capability>& required) {
  if (required.empty()) return entries;
  if (std::any_of(required.begin(), required.end(),
                  [](const Capability& c) { return c.kind != types::CapabilityKind::ToolInvoke; }))
    return entries;

  std::map<std::string, std::set<AgentId>, std::less<>> offering;
  for (const auto& e : entries)
    for (auto& tool : offered_tools(e)) offering[std::move(tool)].insert(e.id);

  std::optional<std::set<AgentId>> kept;
  for (const auto& want : required) {
    auto it = offering.find(want.pattern);
    if (it == offering.end()) continue;
    if (!kept) {
      kept = it->second;
      continue;
    }
    const auto& [small, large] =
        kept->size() <= it->second.size() ? std::tie(*kept, it->second) : std::tie(it->second, *kept);
    std::set<AgentId> both;
    for (const auto& id : small)
      if (large.contains(id)) both.insert(id);
    kept = std::move(both);
  }
  if (!kept) return entries;
  std::erase_if(entries, [&](const AgentEntry& e) { return !kept->contains(e.id); });
  return entries;
}

// ---- the handle's operations ---------------------------------------------------------------

KernelHandleImpl::Async<AgentId> KernelHandleImpl::select_agent_for_task(std::string task_description,
                                                                         std::vector<Capability> required_capabilities,
                                                                         std::vector<std::string> preferred_tags,
                                                                         runtime::DelegateStrategy strategy,
                                                                         types::DelegateSelectionOptions options) {
  using R = Result<AgentId>;
  auto k = kernel();
  if (!k) co_return R(std::unexpected(std::string(kKernelGone)));
  auto log = kernel_log();

  std::vector<AgentEntry> entries = k->registry().list();
  std::erase_if(entries, [](const AgentEntry& e) {
    return e.state == types::AgentState::Terminated || e.state == types::AgentState::Suspended;
  });
  entries = prefilter_entries_for_capabilities(std::move(entries), required_capabilities);
  std::vector<Candidate> candidates;
  for (auto& e : entries) {
    if (!agent_entry_satisfies_required_caps(e, required_capabilities)) continue;
    const std::uint64_t score = delegate_combined_score(e, task_description, preferred_tags);
    candidates.push_back({std::move(e), score});
  }
  if (candidates.empty()) co_return R(std::unexpected(std::string("No agents found matching required capabilities")));

  const TurnState& turns = k->turn_state();
  if (options.auto_spawn_pool) {
    const std::uint32_t threshold = options.auto_spawn_threshold;
    const bool all_busy = std::all_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
      auto count = turns.agent_turn_inflight.get(c.entry.id);
      return count && *count >= threshold;
    });
    if (all_busy) {
      std::string pool = *options.auto_spawn_pool;
      log->info("All matching agents busy, attempting auto-spawn from pool pool={} threshold={} candidates_count={}",
                pool, threshold, candidates.size());
      std::optional<std::string> no_parent;
      auto spawned = co_await spawn_agent_pool_worker(pool, std::move(no_parent));
      if (!spawned) {
        log->warn("Auto-spawn failed, proceeding with existing busy agents pool={} error={}", pool, spawned.error());
      } else if (auto id = AgentId::from_str(spawned->first)) {
        if (auto worker = k->registry().get(*id)) {
          log->info("Auto-spawned pool worker for delegation agent={} id={} pool={}", worker->name, *id, pool);
          const std::uint64_t score = delegate_combined_score(*worker, task_description, preferred_tags);
          candidates.push_back({std::move(*worker), score});
        }
      }
    }
  }

  std::shared_ptr<runtime::llm::EmbeddingDriver> embedder = k->embedding_driver();
  if (options.semantic_ranking && embedder) {
    std::vector<std::string> texts;
    texts.reserve(candidates.size() + 1);
    texts.push_back(task_description);
    for (const auto& c : candidates)
      texts.push_back(fmt::format("{} {}\nTags: {}\nTools: {}", c.entry.name, c.entry.manifest.description,
                                  join_comma(c.entry.tags), join_comma(c.entry.manifest.capabilities.tools)));
    const std::size_t wanted = texts.size();
    auto vectors = co_await embedder->embed(std::move(texts));
    if (!vectors) {
      log->debug("delegate semantic ranking skipped error={}", vectors.error().to_string());
    } else if (vectors->size() == wanted && !vectors->front().empty()) {
      for (std::size_t i = 0; i < candidates.size(); ++i)
        candidates[i].score =
            add_saturating(candidates[i].score, semantic_bonus(cosine(vectors->front(), (*vectors)[i + 1])));
    }
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  std::size_t chosen = 0;
  switch (strategy) {
    case runtime::DelegateStrategy::BestMatch:
      break;
    case runtime::DelegateStrategy::RoundRobin:
      chosen = static_cast<std::size_t>(k->next_delegate_round_robin() % candidates.size());
      break;
    case runtime::DelegateStrategy::Random: {
      std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
      chosen = pick(delegate_rng());
      break;
    }
    case runtime::DelegateStrategy::LeastBusy: {
      std::vector<std::uint32_t> load;
      load.reserve(candidates.size());
      for (const auto& c : candidates) load.push_back(turns.inflight(c.entry.id));
      std::vector<std::size_t> order(candidates.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (load[a] != load[b]) return load[a] < load[b];
        return candidates[a].entry.last_active < candidates[b].entry.last_active;
      });
      chosen = order.front();
      break;
    }
    case runtime::DelegateStrategy::CostEfficient: {
      chosen = k->with_model_catalog([&](const runtime::llm::ModelCatalog& catalog) {
        std::size_t best = 0;
        double best_price = model_price(catalog, candidates.front().entry.manifest.model);
        for (std::size_t i = 1; i < candidates.size(); ++i) {
          const double price = model_price(catalog, candidates[i].entry.manifest.model);
          if (price < best_price) {
            best = i;
            best_price = price;
          }
        }
        return best;
      });
      break;
    }
  }

  const AgentId id = candidates[chosen].entry.id;
  if (auto entry = k->registry().get(id); entry && entry->state != types::AgentState::Running) {
    log->info("Auto-starting agent for orchestration delegation agent={} id={} previous_state={}", entry->name, id,
              types::display_name(entry->state));
    (void)k->registry().set_state(id, types::AgentState::Running);
  }
  co_return R(id);
}

std::vector<runtime::AgentInfo> KernelHandleImpl::find_by_capabilities(std::vector<Capability> required_capabilities,
                                                                       std::vector<std::string> preferred_tags,
                                                                       std::vector<AgentId> exclude_agent_ids) {
  auto k = kernel();
  if (!k) return {};
  std::vector<AgentEntry> entries = prefilter_entries_for_capabilities(k->registry().list(), required_capabilities);
  std::vector<std::pair<std::uint64_t, runtime::AgentInfo>> ranked;
  for (const auto& e : entries) {
    if (std::find(exclude_agent_ids.begin(), exclude_agent_ids.end(), e.id) != exclude_agent_ids.end()) continue;
    if (!agent_entry_satisfies_required_caps(e, required_capabilities)) continue;
    ranked.emplace_back(preferred_tag_hits(e, preferred_tags), agent_info(e));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<runtime::AgentInfo> out;
  out.reserve(ranked.size());
  for (auto& [rank, info] : ranked) out.push_back(std::move(info));
  return out;
}

}  // namespace kestovan::kernel
