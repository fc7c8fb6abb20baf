// Full-text rows of graph nodes and the two searches over them.

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "plix/memory/store.hpp"
#include "store_sql.hpp"

namespace plix::memory {

using detail::sql_text;

namespace {

constexpr std::size_t kSearchMaxResults = 200;

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += base::utf8::debug_quoted(items[i]);
  }
  return out + "]";
}

std::string feature_status_display(contracts::FeatureStatus s) {
  static constexpr std::array<std::string_view, 5> kNames = {"Pending", "InProgress", "Completed", "Cancelled",
                                                             "RolledBack"};
  return std::string(kNames[static_cast<std::size_t>(s)]);
}

std::string assertion_state_display(contracts::AssertionState s) {
  static constexpr std::array<std::string_view, 4> kNames = {"Pending", "Passed", "Failed", "Blocked"};
  return std::string(kNames[static_cast<std::size_t>(s)]);
}

std::string verification_step_display(const contracts::VerificationStep& step) {
  using A = contracts::VerificationStepAlternatives;
  if (const auto* s = step.get_if<A::ShellCommand>())
    return "ShellCommand { cmd: " + base::utf8::debug_quoted(s->cmd) +
           ", expected_exit_code: " + std::to_string(s->expected_exit_code) + " }";
  if (const auto* b = step.get_if<A::BrowserFlow>())
    return "BrowserFlow { url: " + base::utf8::debug_quoted(b->url) +
           ", success_criteria: " + base::utf8::debug_quoted(b->success_criteria) + " }";
  const auto* a = step.get_if<A::AgentSupervise>();
  return "AgentSupervise { agent_id: " + base::utf8::debug_quoted(a ? a->agent_id : "") +
         ", task: " + base::utf8::debug_quoted(a ? a->task : "") + " }";
}

std::string join_spaced(std::initializer_list<std::string_view> items) {
  std::string out;
  bool first = true;
  for (auto i : items) {
    if (!first) out += ' ';
    out += i;
    first = false;
  }
  return out;
}

// Control characters (C0, DEL and C1) and double quotes leave a search word.
std::string clean_word(std::string_view word) {
  std::string out;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8::decode(word, pos);
    if (cp == U'"' || cp <= 31 || (cp >= 127 && cp <= 159)) continue;
    out.append(word.substr(start, pos - start));
  }
  return out;
}

std::size_t bound_limit(std::size_t limit) { return std::clamp<std::size_t>(limit, 1, kSearchMaxResults); }

std::expected<std::vector<PlixMemoryNode>, std::string> collect_matches(base::SqliteStatement& st) {
  std::vector<PlixMemoryNode> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (!*row) break;
    // A payload that no longer reads never fails a search.
    if (auto node = detail::parse_payload(st.column_text_view(0))) out.push_back(std::move(*node));
  }
  return out;
}

}  // namespace

std::optional<std::string> mission_substrate_fts_body(const PlixMemoryNode& node) {
  const auto& t = node.node_type;
  if (const auto* m = t.get_if<MissionPayload>()) {
    const auto& r = m->mission;
    return join_spaced(
        {r.mission_id.value, r.objective_md, contracts::mission_state_name(r.state), quoted_list(r.milestone_ids)});
  }
  if (const auto* f = t.get_if<FeaturePayload>()) {
    const auto& r = f->feature;
    std::vector<std::string> pre;
    for (const auto& p : r.preconditions) pre.push_back(p.value);
    return join_spaced({r.feature_id.value, r.description, feature_status_display(r.status),
                        r.skill_name ? std::string_view(*r.skill_name) : std::string_view(),
                        quoted_list(r.touches_files), quoted_list(pre)});
  }
  if (const auto* a = t.get_if<AssertionPayload>()) {
    const auto& r = a->assertion;
    std::string steps = "[";
    for (std::size_t i = 0; i < r.verification_steps.size(); ++i) {
      if (i) steps += ", ";
      steps += verification_step_display(r.verification_steps[i]);
    }
    steps += "]";
    return join_spaced({r.assertion_id, r.description, assertion_state_display(r.state), steps});
  }
  if (const auto* h = t.get_if<HandoffPayload>()) {
    const auto& r = h->handoff;
    std::vector<std::string> issues;
    for (const auto& i : r.discovered_issues) issues.push_back(i.description);
    return join_spaced({r.feature_id.value, r.agent_id, r.salient_summary, r.what_was_implemented_md,
                        r.what_was_left_undone_md, quoted_list(issues)});
  }
  return std::nullopt;
}

std::string graph_node_fts_body_from_payload_json(std::string_view payload) {
  // Every character takes at least one byte: a payload no longer in bytes is kept whole
  // without decoding it character by character.
  if (payload.size() <= kFtsBodyMaxChars) return std::string(payload);
  return std::string(base::utf8::take_chars(payload, kFtsBodyMaxChars));
}

std::string failure_fts_body(const FailureNode& f) {
  auto opt = [](const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); };
  return join_spaced({f.source, opt(f.tool_name), opt(f.source_namespace), opt(f.source_tool), f.message});
}

namespace {

// Where the node's full-text row goes: the node row's rowid when that slot is free or already
// holds this node, otherwise a fresh rowid. Any older row of the node is removed first. With
// `skip_without_node`, a node that has no row any more gets none (`write` false).
struct FtsSlot {
  bool write = true;
  std::optional<std::int64_t> rowid;
};

// What the full-text table holds at the rowid of the node's row.
struct FtsProbe {
  std::optional<std::int64_t> node_rowid;  // none: the node row is gone
  enum class At { Free, Mine, Other } at = At::Free;
};

// What the full-text table holds at the node row's rowid, known to be that.
std::expected<FtsProbe, std::string> probe_fts_at(base::SqliteConnection& conn, std::string_view table,
                                                  std::string_view node_id, std::int64_t node_rowid) {
  FtsProbe probe{.node_rowid = node_rowid};
  auto st = conn.cached("SELECT node_id FROM " + std::string(table) + " WHERE rowid = ?1");
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)(*st)->bind_int64(1, node_rowid);
  auto row = (*st)->step();
  if (!row) return std::unexpected(sql_text(row.error()));
  if (*row) probe.at = (*st)->column_text_view(0) == node_id ? FtsProbe::At::Mine : FtsProbe::At::Other;
  (*st)->reset();
  return probe;
}

// `seen`: where the node row was when its write was held; taken when that row is still the node's,
// a rowid lookup where the id would be searched in its index.
std::expected<FtsProbe, std::string> probe_fts_slot(base::SqliteConnection& conn, std::string_view table,
                                                    std::string_view node_id,
                                                    std::optional<std::int64_t> seen = std::nullopt) {
  FtsProbe probe;
  if (seen) {
    auto st = conn.cached("SELECT id FROM plix_graph_nodes WHERE rowid = ?1");
    if (!st) return std::unexpected(sql_text(st.error()));
    (void)(*st)->bind_int64(1, *seen);
    auto row = (*st)->step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (*row && (*st)->column_type(0) == base::SqlType::Text && (*st)->column_text_view(0) == node_id)
      probe.node_rowid = *seen;
    (*st)->reset();
  }
  if (!probe.node_rowid) {
    auto st = conn.cached("SELECT rowid FROM plix_graph_nodes WHERE id = ?1");
    if (!st) return std::unexpected(sql_text(st.error()));
    (void)(*st)->bind_text(1, node_id);
    auto row = (*st)->step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (*row) probe.node_rowid = (*st)->column_int64(0);
    (*st)->reset();
  }
  if (!probe.node_rowid) return probe;
  return probe_fts_at(conn, table, node_id, *probe.node_rowid);
}

// Clears the way for the node's new row as the probe found the table: the node's old row goes,
// and the new one takes the node row's rowid unless another node's row holds it.
std::expected<FtsSlot, std::string> clear_fts_slot(base::SqliteConnection& conn, std::string_view table,
                                                   std::string_view node_id, FtsNodeState state, bool skip_without_node,
                                                   const FtsProbe& probe) {
  if (!probe.node_rowid && skip_without_node) return FtsSlot{.write = false, .rowid = std::nullopt};
  const std::string t(table);
  if (probe.at == FtsProbe::At::Mine) {
    auto del = conn.cached("DELETE FROM " + t + " WHERE rowid = ?1");
    if (!del) return std::unexpected(sql_text(del.error()));
    (void)(*del)->bind_int64(1, *probe.node_rowid);
    if (auto r = (*del)->run(); !r) return std::unexpected(sql_text(r.error()));
    return FtsSlot{.write = true, .rowid = probe.node_rowid};
  }
  if (state != FtsNodeState::New) {
    auto del = conn.cached("DELETE FROM " + t + " WHERE node_id = ?1");
    if (!del) return std::unexpected(sql_text(del.error()));
    (void)(*del)->bind_text(1, node_id);
    if (auto r = (*del)->run(); !r) return std::unexpected(sql_text(r.error()));
  }
  if (probe.at == FtsProbe::At::Other) return FtsSlot{.write = true, .rowid = std::nullopt};
  return FtsSlot{.write = true, .rowid = probe.node_rowid};
}

// The probe given is the table as it stands now; none: look first, at `written` when the caller
// has just written the node row there.
std::expected<FtsSlot, std::string> free_fts_slot(base::SqliteConnection& conn, std::string_view table,
                                                  std::string_view node_id, FtsNodeState state, bool skip_without_node,
                                                  const FtsProbe* known, std::optional<std::int64_t> written) {
  if (known) return clear_fts_slot(conn, table, node_id, state, skip_without_node, *known);
  auto probe = written ? probe_fts_at(conn, table, node_id, *written) : probe_fts_slot(conn, table, node_id);
  if (!probe) return std::unexpected(probe.error());
  return clear_fts_slot(conn, table, node_id, state, skip_without_node, *probe);
}

void bind_optional_rowid(base::SqliteStatement& st, int index, std::optional<std::int64_t> rowid) {
  if (rowid)
    (void)st.bind_int64(index, *rowid);
  else
    (void)st.bind_null(index);
}

std::expected<void, std::string> write_failure_row(base::SqliteConnection& conn, std::string_view node_id,
                                                   std::string_view body, FtsNodeState state, bool skip_without_node,
                                                   const FtsProbe* known = nullptr,
                                                   std::optional<std::int64_t> written = std::nullopt) {
  auto slot = free_fts_slot(conn, "plix_failures_fts", node_id, state, skip_without_node, known, written);
  if (!slot) return std::unexpected(slot.error());
  if (!slot->write) return {};
  auto ins = conn.cached("INSERT INTO plix_failures_fts(rowid, node_id, body) VALUES (?1, ?2, ?3)");
  if (!ins) return std::unexpected(sql_text(ins.error()));
  bind_optional_rowid(**ins, 1, slot->rowid);
  (void)(*ins)->bind_text(2, node_id);
  (void)(*ins)->bind_text(3, body);
  if (auto r = (*ins)->run(); !r) return std::unexpected(sql_text(r.error()));
  return {};
}

// `project` comes trimmed, absent when blank.
std::expected<void, std::string> write_node_row(base::SqliteConnection& conn, std::string_view node_id,
                                                std::string_view agent_id, const std::optional<std::string>& project,
                                                std::string_view body, FtsNodeState state, bool skip_without_node,
                                                const FtsProbe* known = nullptr,
                                                std::optional<std::int64_t> written = std::nullopt) {
  auto slot = free_fts_slot(conn, "plix_nodes_fts", node_id, state, skip_without_node, known, written);
  if (!slot) return std::unexpected(slot.error());
  if (!slot->write) return {};
  auto ins =
      conn.cached("INSERT INTO plix_nodes_fts(rowid, node_id, agent_id, project_id, body) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!ins) return std::unexpected(sql_text(ins.error()));
  bind_optional_rowid(**ins, 1, slot->rowid);
  (void)(*ins)->bind_text(2, node_id);
  (void)(*ins)->bind_text(3, agent_id);
  (void)(*ins)->bind_optional_text(4, project);
  (void)(*ins)->bind_text(5, body);
  if (auto r = (*ins)->run(); !r) return std::unexpected(sql_text(r.error()));
  return {};
}

std::optional<std::string> trimmed(std::optional<std::string_view> project) {
  if (!project) return std::nullopt;
  auto t = base::utf8::trim(*project);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The live deferrals by connection. Nearly always empty: the count spares every other write
// the lock.
struct Deferrals {
  std::mutex mutex;
  std::vector<DeferredFullText*> live;
  std::atomic<std::size_t> count{0};
  std::uint64_t next_serial = 0;
};

Deferrals& deferrals() {
  static Deferrals d;
  return d;
}

}  // namespace

std::expected<void, std::string> sync_failure_fts_insert(base::SqliteConnection& conn, std::string_view node_id,
                                                         std::string_view body, FtsNodeState state,
                                                         std::optional<std::int64_t> node_rowid) {
  return write_failure_row(conn, node_id, body, state, false, nullptr, node_rowid);
}

std::expected<void, std::string> sync_all_nodes_fts_insert(base::SqliteConnection& conn, std::string_view node_id,
                                                           std::string_view agent_id,
                                                           std::optional<std::string_view> project,
                                                           std::string_view body, FtsNodeState state,
                                                           std::optional<std::int64_t> node_rowid) {
  return write_node_row(conn, node_id, agent_id, trimmed(project), body, state, false, nullptr, node_rowid);
}

DeferredFullText::DeferredFullText(base::SqliteConnection& conn) : conn_(&conn) {
  auto& d = deferrals();
  std::lock_guard lock(d.mutex);
  if (std::any_of(d.live.begin(), d.live.end(), [&](const DeferredFullText* x) { return x->conn_ == &conn; })) return;
  serial_ = ++d.next_serial;
  registered_ = true;
  d.live.push_back(this);
  d.count.store(d.live.size(), std::memory_order_release);
}

DeferredFullText::~DeferredFullText() {
  if (!registered_) return;
  auto& d = deferrals();
  std::lock_guard lock(d.mutex);
  std::erase(d.live, this);
  d.count.store(d.live.size(), std::memory_order_release);
}

DeferredFullText* DeferredFullText::of(const base::SqliteConnection& conn) {
  auto& d = deferrals();
  if (d.count.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(d.mutex);
  for (auto* x : d.live)
    if (x->conn_ == &conn) return x;
  return nullptr;
}

namespace {

std::string_view fts_table_of(const DeferredFullText::Row& r) {
  return r.failure ? "plix_failures_fts" : "plix_nodes_fts";
}

}  // namespace

void DeferredFullText::flush() {
  auto rows = std::exchange(rows_, {});
  // FTS5 keeps its pending terms in rowid order and writes them out as a segment of their own
  // whenever a row comes below the last one, as a rewritten older node (the turn's pattern)
  // among new ones does. So the rows go in by table and rowid, the rows of one node in the order
  // written, unless one would take a fresh rowid: which one it gets depends on the order.
  // A held row takes its node row's rowid when the slot is free or holds the node's own row
  // already (rowid 0 when the node row is gone: the row is skipped).
  std::vector<FtsProbe> probes;
  probes.reserve(rows.size());
  bool sorted = true;
  for (std::size_t i = 0; i < rows.size() && sorted; ++i) {
    auto probe = probe_fts_slot(*conn_, fts_table_of(rows[i]), rows[i].node_id, rows[i].node_rowid);
    if (!probe || probe->at == FtsProbe::At::Other)
      sorted = false;
    else
      probes.push_back(*probe);
  }
  if (!sorted) {
    for (const Row& r : rows) {
      if (r.failure)
        (void)write_failure_row(*conn_, r.node_id, r.body, r.state, true);
      else
        (void)write_node_row(*conn_, r.node_id, r.agent_id, r.project, r.body, r.state, true);
    }
    return;
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto rowid_of = [&](std::size_t i) { return probes[i].node_rowid.value_or(0); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool fa = rows[a].failure, fb = rows[b].failure;
    return fa != fb ? fb : rowid_of(a) < rowid_of(b);
  });
  // Each row's probe still describes the table when its turn comes unless an earlier row of the
  // same node and table was written since: then that row looks again.
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Row& r = rows[order[k]];
    bool seen = false;
    for (std::size_t j = 0; j < k && !seen; ++j) {
      const Row& e = rows[order[j]];
      seen = e.failure == r.failure && e.node_id == r.node_id;
    }
    const FtsProbe* known = seen ? nullptr : &probes[order[k]];
    if (r.failure)
      (void)write_failure_row(*conn_, r.node_id, r.body, r.state, true, known);
    else
      (void)write_node_row(*conn_, r.node_id, r.agent_id, r.project, r.body, r.state, true, known);
  }
}

std::string fts5_prefix_match_query(std::string_view text) {
  std::string out;
  for (auto word : base::utf8::split_whitespace(text)) {
    auto w = clean_word(word);
    if (w.empty()) continue;
    if (!out.empty()) out += " AND ";
    out += '"';
    out += w;
    out += "\"*";
  }
  return out;
}

std::expected<std::vector<PlixMemoryNode>, std::string> SqliteGraphStore::search_failures_fts_for_agent(
    std::string_view agent_id, std::string_view query, std::size_t limit) {
  const auto q = fts5_prefix_match_query(query);
  if (q.empty() || base::utf8::trim(agent_id).empty()) return std::vector<PlixMemoryNode>{};
  auto st = conn_->cached(
      "SELECT n.payload FROM plix_failures_fts AS f INNER JOIN plix_graph_nodes AS n ON n.id = f.node_id "
      "WHERE n.node_type = 'failure' AND json_extract(n.payload, '$.agent_id') = ?1 AND f.body MATCH ?2 "
      "ORDER BY n.timestamp DESC LIMIT ?3");
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)(*st)->bind_text(1, agent_id);
  (void)(*st)->bind_text(2, q);
  (void)(*st)->bind_int64(3, static_cast<std::int64_t>(bound_limit(limit)));
  auto found = collect_matches(**st);
  if (!found) {
    // A query the full-text engine refuses finds nothing.
    const auto lower = base::ascii_lower(std::string_view(found.error()));
    if (found.error().find("fts5") != std::string::npos || lower.find("syntax") != std::string::npos)
      return std::vector<PlixMemoryNode>{};
  }
  return found;
}

std::expected<std::vector<PlixMemoryNode>, std::string> SqliteGraphStore::search_all_nodes_fts_for_agent(
    std::string_view agent_id, std::string_view query, std::optional<std::string_view> project, std::size_t limit) {
  const auto q = fts5_prefix_match_query(query);
  if (q.empty() || base::utf8::trim(agent_id).empty()) return std::vector<PlixMemoryNode>{};
  const auto n = static_cast<std::int64_t>(bound_limit(limit));
  const auto p = project ? base::utf8::trim(*project) : std::string_view();
  if (!p.empty()) {
    auto st = conn_->cached(
        "SELECT n.payload FROM plix_nodes_fts AS f INNER JOIN plix_graph_nodes AS n ON n.id = f.node_id "
        "WHERE f.agent_id = ?1 AND (COALESCE(f.project_id, '') = '' OR f.project_id = ?3) AND f.body MATCH ?2 "
        "ORDER BY n.timestamp DESC LIMIT ?4");
    if (!st) return std::unexpected(sql_text(st.error()));
    (void)(*st)->bind_text(1, agent_id);
    (void)(*st)->bind_text(2, q);
    (void)(*st)->bind_text(3, p);
    (void)(*st)->bind_int64(4, n);
    return collect_matches(**st);
  }
  auto st = conn_->cached(
      "SELECT n.payload FROM plix_nodes_fts AS f INNER JOIN plix_graph_nodes AS n ON n.id = f.node_id "
      "WHERE f.agent_id = ?1 AND f.body MATCH ?2 ORDER BY n.timestamp DESC LIMIT ?3");
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)(*st)->bind_text(1, agent_id);
  (void)(*st)->bind_text(2, q);
  (void)(*st)->bind_int64(3, n);
  return collect_matches(**st);
}

}  // namespace plix::memory
