// The comms view: agent topology, recent communication events (bus and audit trail), a live
// stream of new audit events, and sending messages and posting tasks between agents.

#include "kestovan/types/comms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "routes/channel_routes.hpp"
#include "routes/comms_events.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
using Json = nlohmann::json;
using types::CommsEvent;
using types::CommsEventKind;

namespace {

constexpr std::size_t kWindow = 500;
constexpr std::size_t kStreamWindow = 50;

std::string name_for(const std::vector<types::AgentEntry>& agents, const std::string& id) {
  for (const auto& a : agents)
    if (a.id.to_string() == id) return a.name;
  return {};
}

std::string json_array(const std::vector<CommsEvent>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    out += base::to_json(events[i]);
  }
  return out + "]";
}

Response unavailable(const Request& req, std::string_view path) {
  return api_json_error(503, req.request_id_or(), path, "Kernel not available",
                        "This server runs without the kernel's services.");
}

// Polls the audit trail every 500 ms and sends the records of entries newer than the last
// one it saw; a comment keeps the connection alive through quiet spells.
class CommsEventStream final : public ResponseStream {
 public:
  CommsEventStream(asio::any_io_executor ex, std::shared_ptr<kernel::DuskwellKernel> kernel)
      : kernel_(std::move(kernel)), timer_(ex) {
    auto newest = kernel_->services().audit->recent(1);
    last_seq_ = newest.empty() ? 0 : newest.back().seq;
  }

  asio::awaitable<std::optional<std::string>> next() override {
    auto quiet = std::chrono::milliseconds(0);
    while (pending_.empty()) {
      timer_.expires_after(std::chrono::milliseconds(500));
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;
      poll();
      quiet += std::chrono::milliseconds(500);
      if (pending_.empty() && quiet >= std::chrono::seconds(15)) co_return std::string(": ping\n\n");
    }
    std::string frame = "data: " + base::to_json(pending_.front()) + "\n\n";
    pending_.erase(pending_.begin());
    co_return frame;
  }

 private:
  void poll() {
    auto entries = kernel_->services().audit->recent(kStreamWindow);
    if (entries.empty()) return;
    const auto agents = kernel_->registry().list();
    for (const auto& e : entries)
      if (e.seq > last_seq_)
        if (auto record = audit_to_comms_event(e, agents)) pending_.push_back(std::move(*record));
    last_seq_ = entries.back().seq;
  }

  std::shared_ptr<kernel::DuskwellKernel> kernel_;
  asio::steady_timer timer_;
  std::uint64_t last_seq_ = 0;
  std::vector<CommsEvent> pending_;
};

}  // namespace

std::optional<CommsEvent> filter_to_comms_event(const types::Event& event,
                                                const std::vector<types::AgentEntry>& agents) {
  CommsEvent out;
  out.id = event.id.to_string();
  out.timestamp = event.timestamp.to_rfc3339();
  out.source_id = event.source.to_string();
  out.source_name = name_for(agents, out.source_id);
  if (out.source_name.empty()) out.source_name = out.source_id;
  auto named = [&](const std::string& id) {
    auto n = name_for(agents, id);
    return n.empty() ? id : n;
  };
  if (const auto* msg = event.payload.get_if<types::AgentMessage>()) {
    out.kind = CommsEventKind::AgentMessage;
    if (const auto* t = event.target.get_if<types::EventTargetAlternatives::Agent>()) {
      out.target_id = t->id.to_string();
      out.target_name = named(out.target_id);
    }
    out.detail = std::string(base::utf8::truncate(msg->content, 200));
    return out;
  }
  if (const auto* sys = event.payload.get_if<types::SystemEvent>()) {
    const auto* act = sys->get_if<types::SystemEventAlternatives::AgentActivity>();
    if (!act || act->phase == "done" || act->phase == "error") return std::nullopt;
    out.kind = CommsEventKind::AgentActivity;
    if (act->phase == "thinking")
      out.detail = "Thinking…";
    else if (act->phase == "tool_use")
      out.detail = fmt::format("Using tool: {}", act->detail.value_or("tool"));
    else if (act->phase == "streaming")
      out.detail = "Writing response…";
    else
      out.detail = act->detail ? fmt::format("{}: {}", act->phase, *act->detail) : act->phase;
    return out;
  }
  if (const auto* life = event.payload.get_if<types::LifecycleEvent>()) {
    if (const auto* s = life->get_if<types::LifecycleEventAlternatives::Spawned>()) {
      out.kind = CommsEventKind::AgentSpawned;
      out.target_id = s->agent_id.to_string();
      out.target_name = s->name;
      out.detail = fmt::format("Agent '{}' spawned", s->name);
      return out;
    }
    if (const auto* t = life->get_if<types::LifecycleEventAlternatives::Terminated>()) {
      out.kind = CommsEventKind::AgentTerminated;
      out.target_id = t->agent_id.to_string();
      out.target_name = named(out.target_id);
      out.detail = fmt::format("Terminated: {}", t->reason);
      return out;
    }
  }
  return std::nullopt;
}

std::optional<CommsEvent> audit_to_comms_event(const runtime::audit::AuditEntry& entry,
                                               const std::vector<types::AgentEntry>& agents) {
  using runtime::audit::AuditAction;
  CommsEvent out;
  auto cut = [](std::string_view s, std::size_t n) { return std::string(base::utf8::truncate(s, n)); };
  switch (entry.action) {
    case AuditAction::AgentMessage: {
      out.kind = CommsEventKind::AgentMessage;
      out.target_id = "user";
      out.target_name = "user";
      if (entry.detail.starts_with("tokens_in=")) {
        std::string_view d = entry.detail;
        const auto sep = d.find(", ");
        std::string in(d.substr(10, sep == std::string_view::npos ? std::string_view::npos : sep - 10));
        std::string outc = "?";
        if (sep != std::string_view::npos) {
          std::string_view second = d.substr(sep + 2);
          second = second.substr(0, second.find(", "));
          if (second.starts_with("tokens_out=")) outc = std::string(second.substr(11));
        }
        out.detail = entry.outcome == "ok" ? fmt::format("{} in / {} out tokens", in, outc)
                                           : fmt::format("{} in / {} out — {}", in, outc, cut(entry.outcome, 80));
      } else if (entry.outcome == "ok") {
        out.detail = cut(entry.detail, 200);
      } else {
        out.detail = fmt::format("{} — {}", cut(entry.detail, 80), cut(entry.outcome, 80));
      }
      break;
    }
    case AuditAction::AgentSpawn:
      out.kind = CommsEventKind::AgentSpawned;
      out.detail = "Agent spawned: " + cut(entry.detail, 100);
      break;
    case AuditAction::AgentKill:
      out.kind = CommsEventKind::AgentTerminated;
      out.detail = "Agent killed: " + cut(entry.detail, 100);
      break;
    default:
      return std::nullopt;
  }
  out.id = fmt::format("audit-{}", entry.seq);
  out.timestamp = entry.timestamp;
  out.source_id = entry.agent_id;
  out.source_name = name_for(agents, entry.agent_id);
  if (out.source_name.empty())
    out.source_name = entry.agent_id.empty() || entry.agent_id == "system" ? "system" : cut(entry.agent_id, 12);
  return out;
}

std::string_view classify_audit_level(std::string_view action) {
  const std::string lower = base::utf8::to_lower(action);
  for (std::string_view w : {"error", "fail", "crash", "denied"})
    if (lower.find(w) != std::string::npos) return "error";
  for (std::string_view w : {"warn", "block", "kill"})
    if (lower.find(w) != std::string::npos) return "warn";
  return "info";
}

RouteTask comms_topology(AppStatePtr state, Request& req) {
  auto k = state->kernel->duskwell();
  if (!k) co_return unavailable(req, "/api/comms/topology");
  const auto agents = k->registry().list();
  types::Topology topo;
  for (const auto& a : agents)
    topo.nodes.push_back(
        types::TopoNode{a.id.to_string(), a.name, std::string(base::enum_to_string(a.state)), a.manifest.model.model});
  for (const auto& a : agents)
    for (const auto& child : a.children)
      topo.edges.push_back(types::TopoEdge{a.id.to_string(), child.to_string(), types::TopoEdgeKind::ParentChild});
  auto history = co_await k->event_bus()->history(kWindow);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& e : history) {
    const auto* t = e.target.get_if<types::EventTargetAlternatives::Agent>();
    if (!t || !e.payload.get_if<types::AgentMessage>()) continue;
    std::string from = e.source.to_string(), to = t->id.to_string();
    if (from == to) continue;
    auto pair = from < to ? std::make_pair(from, to) : std::make_pair(to, from);
    if (!seen.insert(pair).second) continue;
    topo.edges.push_back(types::TopoEdge{from, to, types::TopoEdgeKind::Peer});
  }
  co_return Response::json(200, base::to_json(topo));
}

RouteTask comms_events(AppStatePtr state, Request& req) {
  auto k = state->kernel->duskwell();
  if (!k) co_return unavailable(req, "/api/comms/events");
  std::uint64_t limit = 100;
  if (auto raw = query_value(req, "limit"))
    if (auto n = parse_unsigned(*raw)) limit = *n;
  limit = std::min<std::uint64_t>(limit, kWindow);
  const auto agents = k->registry().list();
  std::vector<CommsEvent> records;
  auto history = co_await k->event_bus()->history(kWindow);
  for (const auto& e : history)
    if (auto r = filter_to_comms_event(e, agents)) records.push_back(std::move(*r));
  auto audit = k->services().audit->recent(kWindow);
  for (auto it = audit.rbegin(); it != audit.rend(); ++it)
    if (auto r = audit_to_comms_event(*it, agents)) records.push_back(std::move(*r));
  std::stable_sort(records.begin(), records.end(),
                   [](const CommsEvent& a, const CommsEvent& b) { return a.timestamp > b.timestamp; });
  if (records.size() > limit) records.resize(static_cast<std::size_t>(limit));
  co_return Response::json(200, json_array(records));
}

RouteTask comms_events_stream(AppStatePtr state, Request& req) {
  auto k = state->kernel->duskwell();
  if (!k) co_return unavailable(req, "/api/comms/events/stream");
  Response res;
  res.status = 200;
  res.headers.set("content-type", "text/event-stream");
  res.headers.set("cache-control", "no-cache");
  auto ex = co_await asio::this_coro::executor;
  res.stream = std::make_shared<CommsEventStream>(ex, std::move(k));
  co_return res;
}

RouteTask comms_send(AppStatePtr state, Request& req) {
  constexpr std::string_view kPath = "/api/comms/send";
  auto body = co_await read_record_body<types::CommsSendRequest>(req);
  if (!body) co_return std::move(body.error());
  const auto rid = req.request_id_or();
  auto k = state->kernel->duskwell();
  if (!k) co_return unavailable(req, kPath);
  auto from = types::AgentId::from_str(body->from_agent_id);
  if (!from)
    co_return api_json_error(400, rid, kPath, "Invalid from_agent_id", "from_agent_id must be a valid agent UUID.");
  if (!k->registry().get(*from))
    co_return api_json_error(404, rid, kPath, "Source agent not found",
                             fmt::format("No agent registered for from_agent_id {}.", body->from_agent_id),
                             "Use GET /api/agents to list agents.");
  auto to = types::AgentId::from_str(body->to_agent_id);
  if (!to) co_return api_json_error(400, rid, kPath, "Invalid to_agent_id", "to_agent_id must be a valid agent UUID.");
  if (!k->registry().get(*to))
    co_return api_json_error(404, rid, kPath, "Target agent not found",
                             fmt::format("No agent registered for to_agent_id {}.", body->to_agent_id),
                             "Use GET /api/agents to list agents.");
  if (body->message.size() > 65536)
    co_return api_json_error(413, rid, kPath, "Message too large", "Message body exceeds max size (64KB).");
  auto turn = co_await k->send_message(*to, std::move(body->message));
  if (!turn) co_return api_json_error(500, rid, kPath, "Message delivery failed", turn.error().to_string());
  co_return json_reply(200, Json{{"input_tokens", turn->total_usage.input_tokens},
                                 {"ok", true},
                                 {"output_tokens", turn->total_usage.output_tokens},
                                 {"response", turn->response}});
}

RouteTask comms_task(AppStatePtr state, Request& req) {
  constexpr std::string_view kPath = "/api/comms/task";
  auto body = co_await read_record_body<types::CommsTaskRequest>(req);
  if (!body) co_return std::move(body.error());
  const auto rid = req.request_id_or();
  if (body->title.empty())
    co_return api_json_error(400, rid, kPath, "Title required", "Field `title` must be non-empty.");
  Json payload = body->payload.value_or(Json::object());
  if (body->orchestration_trace_id) {
    if (payload.is_object()) {
      Json orch = payload.contains("orchestration") ? payload["orchestration"] : Json::object();
      if (orch.is_object()) orch["trace_id"] = *body->orchestration_trace_id;
      payload["orchestration"] = std::move(orch);
    } else {
      payload = Json{{"orchestration", {{"trace_id", *body->orchestration_trace_id}}}};
    }
  }
  std::optional<Json> posted;
  if (!(payload.is_object() && payload.empty())) posted = std::move(payload);
  auto posted_id = co_await state->kernel->memory()->task_post(
      body->title, body->description, body->assigned_to, std::string("ui-user"), std::move(posted), body->priority);
  if (!posted_id) co_return api_json_error(500, rid, kPath, "Failed to post task", posted_id.error().to_string());
  co_return json_reply(201, Json{{"ok", true}, {"task_id", *posted_id}});
}

}  // namespace kestovan::api::routes
