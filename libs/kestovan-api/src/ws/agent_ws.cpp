#include "ws/agent_ws.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <optional>

#include "api_log.hpp"
#include "kestovan/api/server/upgrade.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "routes/message_prep.hpp"
#include "ws/chat_commands.hpp"
#include "ws/chat_frames.hpp"
#include "ws/chat_text.hpp"
#include "ws/inbound_reader.hpp"
#include "ws/skill_draft.hpp"
#include "ws/spoken_reply.hpp"
#include "ws/ws_limits.hpp"

namespace kestovan::api::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace llm = runtime::llm;
using Strand = asio::strand<asio::any_io_executor>;
using WsStream = websocket::stream<beast::tcp_stream>;

namespace {

// Everything of one connection runs on its strand, so the members need no lock; writes
// take the sender's turn lock so frames from the reader, the turn and the watcher never
// interleave.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(Strand s, asio::ip::tcp::socket socket) : strand(s), ws(std::move(socket)) {}

  Strand strand;
  WsStream ws;
  AppStatePtr state;
  types::AgentId agent;
  std::string agent_text;
  std::unique_ptr<WsConnectionGuard> guard;
  std::shared_ptr<SharedVerbose> verbose =
      std::make_shared<SharedVerbose>(static_cast<std::uint8_t>(VerboseLevel::Full));
  WsLimits limits;
  bool closed = false;
  // When the message being received must be complete; none between messages.
  std::optional<asio::steady_timer::time_point> message_deadline;

  // The write lock: held while one frame is written; waiters are woken in order.
  bool writing = false;
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters;

  // Chat messages waiting for the running turn, and whether a turn worker runs.
  std::deque<MessageFrame> queued;
  bool turn_running = false;

  asio::awaitable<bool> send_json(const Json& value) {
    std::string text;
    try {
      text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception&) {
      text.clear();
    }
    if (writing) {
      auto waiter = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
      write_waiters.push_back(waiter);
      boost::system::error_code ignored;
      co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    writing = true;
    boost::system::error_code ec;
    if (!closed) {
      ws.text(true);
      co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      ec = asio::error::not_connected;
    }
    if (!write_waiters.empty()) {
      auto next = std::move(write_waiters.front());
      write_waiters.pop_front();
      next->cancel();  // hands the lock on
    } else {
      writing = false;
    }
    co_return !ec;
  }
};

using ConnectionPtr = std::shared_ptr<Connection>;

// ---- agent-list watcher -----------------------------------------------------------------------

asio::awaitable<void> watch_agent_list(ConnectionPtr c, std::shared_ptr<asio::steady_timer> timer) {
  std::uint64_t last = 0;
  while (!c->closed) {
    auto list = agent_list_entries(c->state->kernel->registry().list());
    auto fp = agent_list_fingerprint(list);
    if (fp != last) {
      last = fp;
      Json frame{{"type", "agents_updated"}, {"agents", std::move(list)}};
      if (!co_await c->send_json(frame)) co_return;
    }
    timer->expires_after(std::chrono::seconds(5));
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// ---- the chat turn ---------------------------------------------------------------------------

// Waits for stream events and the flush deadline together: the pump below moves events
// into `events` and wakes the relay through `wake`.
struct RelayInbox {
  explicit RelayInbox(Strand s) : wake(s), space(s) {}
  std::deque<llm::StreamEvent> events;
  bool ended = false;
  asio::steady_timer wake;
  asio::steady_timer space;
};

asio::awaitable<void> pump_events(std::shared_ptr<RelayInbox> inbox, llm::StreamReceiver rx) {
  for (;;) {
    auto ev = co_await rx.receive();
    if (!ev) break;
    inbox->events.push_back(std::move(*ev));
    inbox->wake.cancel();
    if (inbox->events.size() >= 64) {
      inbox->space.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await inbox->space.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  inbox->ended = true;
  inbox->wake.cancel();
}

asio::awaitable<void> send_all(ConnectionPtr c, std::vector<Json> frames) {
  for (auto& f : frames) co_await c->send_json(f);
}

// Relays the turn's events as frames until the kernel closes the stream; the relay never
// stops early, so the turn runs to its end even when the client has gone.
asio::awaitable<TurnRelay> relay_turn(ConnectionPtr c, llm::StreamReceiver rx) {
  auto inbox = std::make_shared<RelayInbox>(c->strand);
  asio::co_spawn(c->strand, pump_events(inbox, std::move(rx)), asio::detached);
  TurnRelay relay;
  for (;;) {
    while (!inbox->events.empty()) {
      auto ev = std::move(inbox->events.front());
      inbox->events.pop_front();
      inbox->space.cancel();
      auto level = verbose_from_byte(c->verbose->load());
      auto frames = relay.on_event(ev, level, TurnRelay::Clock::now());
      co_await send_all(c, std::move(frames));
    }
    if (inbox->ended) break;
    auto deadline = relay.deadline();
    inbox->wake.expires_at(deadline ? *deadline : TurnRelay::Clock::now() + std::chrono::hours(24));
    boost::system::error_code ec;
    co_await inbox->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && relay.deadline() && TurnRelay::Clock::now() >= *relay.deadline()) {
      auto due = relay.on_deadline();
      co_await send_all(c, std::move(due));
    }
  }
  auto rest = relay.finish();
  co_await send_all(c, std::move(rest));
  co_return relay;
}

constexpr std::string_view kVisionNotice =
    "**Vision not supported** \xe2\x80\x94 the current model `{}` cannot analyze images. Switch to a vision-capable "
    "model (e.g. `gemini-2.5-flash`, `claude-sonnet-4-20250514`, `gpt-4o`) with `/model <name>` for image analysis.";

// Whether the agent's model takes images; a model the catalog does not list does not.
bool model_takes_images(const ApiKernel& kernel, const std::string& model) {
  bool vision = false;
  kernel.with_model_catalog([&](const runtime::llm::ModelCatalog* catalog) {
    if (!catalog) return;
    if (const auto* entry = catalog->find_model(model)) vision = entry->supports_vision;
  });
  return vision;
}

asio::awaitable<void> run_turn(ConnectionPtr c, MessageFrame msg) {
  auto& kernel = *c->state->kernel;
  ApiKernel::TurnRequest request;
  request.agent = c->agent;
  auto attachments = msg.attachments;
  request.text = co_await routes::compose_turn_text(kernel, c->agent, std::move(msg.content), std::move(attachments));
  if (!msg.attachments.empty()) {
    auto blocks = routes::resolve_attachments(msg.attachments);
    if (!blocks.empty()) {
      auto entry = kernel.registry().get(c->agent);
      std::string model = entry ? entry->manifest.model.model : std::string();
      if (!model_takes_images(kernel, model)) {
        Json notice{{"type", "command_result"}, {"message", fmt::format(fmt::runtime(kVisionNotice), model)}};
        co_await c->send_json(notice);
      }
      request.blocks = std::move(blocks);
    }
    if (routes::all_audio_fully_transcribed(msg.attachments)) request.voice_input = true;
  }
  std::string sent_text = request.text;  // as the kernel gets it, for a "[learn]" draft
  Json frame1 = typing_frame("start");
  co_await c->send_json(frame1);
  auto started_at = std::chrono::steady_clock::now();
  auto started = co_await kernel.send_message_streaming(std::move(request));
  if (!started) {
    api_log()->warn("Streaming setup failed: {}", started.error());
    Json frame2 = typing_frame("stop");
    co_await c->send_json(frame2);
    Json frame3 = error_frame(classify_streaming_error(started.error()));
    co_await c->send_json(frame3);
    co_return;
  }
  std::optional<TurnRelay> relay;
  try {
    auto events = std::move(started->events);
    relay = co_await relay_turn(c, std::move(events));
  } catch (const std::exception& e) {
    api_log()->warn("Stream task panicked: {}", e.what());
  }
  if (!relay) {
    Json frame4 = typing_frame("stop");
    co_await c->send_json(frame4);
    Json frame5 = error_frame("Internal error occurred");
    co_await c->send_json(frame5);
    co_return;
  }
  Json frame6 = typing_frame("stop");
  co_await c->send_json(frame6);
  auto wall = std::chrono::steady_clock::now() - started_at;

  // The turn's own result gives the figures the stream does not carry.
  FinalFrameInput in{relay->reply(), relay->usage(), relay->statistics(), 0, std::nullopt, std::nullopt, std::nullopt};
  in.turn_wall_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
  std::optional<std::string> failure;
  std::optional<std::expected<runtime::agent_loop::AgentLoopResult, std::string>> outcome;
  if (started->outcome) outcome = co_await started->outcome();
  if (!outcome) {
    // The kernel gives no result for this turn: its figures stay unknown.
  } else if (!*outcome) {
    api_log()->warn(
        "Agent turn finished streaming to the client but post-processing failed (session persistence / telemetry). "
        "The assistant message should still be visible in the UI. error={}",
        outcome->error());
    failure = outcome->error();
  } else {
    in.iterations = (*outcome)->iterations;
    in.cost_usd = (*outcome)->cost_usd ? (*outcome)->cost_usd : (*outcome)->provider_charged_usd;
  }
  auto final_frame = build_final_frame(in);
  if (auto draft = skill_draft_path_for_learn_message(kernel.config()->home_dir, sent_text, final_frame.content,
                                                      c->agent.to_string(), final_frame.silent))
    final_frame.frame["skill_draft_path"] = std::move(*draft);
  std::string spoken_content = final_frame.content;
  co_await add_spoken_reply(kernel, msg.voice_reply, final_frame.silent, std::move(spoken_content), final_frame.frame);
  co_await c->send_json(final_frame.frame);
  // A turn that failed says why below its placeholder reply.
  if (failure && base::utf8::trim(relay->reply()).empty()) {
    Json frame7 = error_frame(classify_streaming_error(*failure));
    co_await c->send_json(frame7);
  }
}

asio::awaitable<void> turn_worker(ConnectionPtr c) {
  while (!c->queued.empty()) {
    auto msg = std::move(c->queued.front());
    c->queued.pop_front();
    co_await run_turn(c, std::move(msg));
  }
  c->turn_running = false;
}

// ---- frame dispatch ------------------------------------------------------------------------

asio::awaitable<void> handle_text_message(ConnectionPtr c, std::string text) {
  ClientFrame frame = parse_client_frame(text);
  if (std::holds_alternative<PingFrame>(frame)) {
    Json pong{{"type", "pong"}};
    co_await c->send_json(pong);
    co_return;
  }
  if (std::holds_alternative<CommandFrame>(frame)) {
    CommandFrame cmd = std::get<CommandFrame>(std::move(frame));
    Json reply = co_await handle_command(c->state, c->agent, std::move(cmd.command), std::move(cmd.args), c->verbose);
    co_await c->send_json(reply);
    co_return;
  }
  if (std::holds_alternative<RejectedFrame>(frame)) {
    RejectedFrame rejected = std::get<RejectedFrame>(std::move(frame));
    if (rejected.unknown_type) api_log()->warn("Unknown WebSocket message type msg_type={}", *rejected.unknown_type);
    Json err = error_frame(rejected.error);
    co_await c->send_json(err);
    co_return;
  }
  // Uploads need the upload store; the transcript and hint steps apply once it exists.
  c->queued.push_back(std::get<MessageFrame>(std::move(frame)));
  if (!c->turn_running) {
    c->turn_running = true;
    asio::co_spawn(c->strand, turn_worker(c), asio::detached);
  }
}

// ---- the connection --------------------------------------------------------------------------

asio::awaitable<void> idle_watchdog(ConnectionPtr c, std::shared_ptr<asio::steady_timer> timer) {
  while (!c->closed) {
    auto left = c->limits.idle_remaining();
    if (left == WsLimits::Clock::duration::zero()) {
      api_log()->info("WebSocket idle timeout (30 min) agent_id={}", c->agent_text);
      Json frame8 = error_frame("Connection closed due to inactivity (30 min timeout)");
      co_await c->send_json(frame8);
      boost::system::error_code ignored;
      beast::get_lowest_layer(c->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(c->ws).socket().close(ignored);
      co_return;
    }
    timer->expires_after(left);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec && c->closed) co_return;
  }
}

// Closes the socket when a message that has begun is not complete by its deadline.
asio::awaitable<void> message_watchdog(ConnectionPtr c, std::shared_ptr<asio::steady_timer> timer) {
  while (!c->closed) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->closed) co_return;
    if (ec) continue;  // moved or cleared by the reader
    if (!c->message_deadline || asio::steady_timer::clock_type::now() < *c->message_deadline) {
      timer->expires_at(c->message_deadline ? *c->message_deadline : asio::steady_timer::time_point::max());
      continue;
    }
    api_log()->warn("WebSocket message not completed within {} ms, closing agent_id={}", message_time_limit().count(),
                    c->agent_text);
    boost::system::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(c->ws).socket().close(ignored);
    co_return;
  }
}

asio::awaitable<void> handle_agent_ws(ConnectionPtr c) {
  api_log()->info("WebSocket connected agent_id={}", c->agent_text);
  Json frame9 = Json{{"type", "connected"}, {"agent_id", c->agent_text}};
  co_await c->send_json(frame9);
  auto watch_timer = std::make_shared<asio::steady_timer>(c->strand);
  auto idle_timer = std::make_shared<asio::steady_timer>(c->strand);
  asio::co_spawn(c->strand, watch_agent_list(c, watch_timer), asio::detached);
  asio::co_spawn(c->strand, idle_watchdog(c, idle_timer), asio::detached);

  auto message_timer = std::make_shared<asio::steady_timer>(c->strand, asio::steady_timer::time_point::max());
  asio::co_spawn(c->strand, message_watchdog(c, message_timer), asio::detached);

  InboundAssembler inbound(PartialFrameBudget::global());
  beast::flat_buffer piece;
  auto on_progress = [&](bool partial) {
    if (partial && !c->message_deadline) {
      c->message_deadline = asio::steady_timer::clock_type::now() + message_time_limit();
      message_timer->expires_at(*c->message_deadline);
    } else if (!partial) {
      c->message_deadline.reset();
      message_timer->expires_at(asio::steady_timer::time_point::max());
    }
  };
  for (;;) {
    auto got = co_await read_inbound_message(c->ws, piece, inbound, on_progress);
    if (!got) {
      const auto ec = got.error();
      if (ec == websocket::error::closed) {
        api_log()->info("WebSocket closed by client agent_id={}", c->agent_text);
      } else if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        api_log()->debug("WebSocket receive error error={}", ec.message());
      }
      break;
    }
    if (got->kind == InboundMessage::Kind::Binary) continue;  // ignored, and no activity
    if (got->kind == InboundMessage::Kind::Busy) {
      api_log()->warn("WebSocket message dropped: the server holds too many unfinished messages agent_id={}",
                      c->agent_text);
      Json busy = error_frame("Server busy: the message was not received, please send it again");
      co_await c->send_json(busy);
      continue;
    }
    std::string text = std::move(got->text);
    auto verdict = c->limits.on_text(got->size);
    idle_timer->cancel();  // re-armed from the new activity time
    if (verdict != WsLimits::Verdict::Accept) {
      Json frame10 = error_frame(WsLimits::error_text(verdict));
      co_await c->send_json(frame10);
      continue;
    }
    co_await handle_text_message(c, std::move(text));
  }
  c->closed = true;
  watch_timer->cancel();
  idle_timer->cancel();
  message_timer->cancel();
  api_log()->info("WebSocket disconnected agent_id={}", c->agent_text);
  // The slot goes with the connection's last reference; a turn still running keeps it
  // until the kernel has finished with it.
}

Response plain(unsigned status, std::string text) { return Response::text(status, std::move(text)); }

// The checks that make a request a WebSocket upgrade at all.
std::optional<Response> not_an_upgrade(const Request& req) {
  // HEAD is GET without the body: it fails the upgrade checks below the same way.
  if (req.method != "GET" && req.method != "HEAD") return plain(405, "Request method must be `GET`");
  auto has_token = [&](std::string_view name, std::string_view token) {
    for (auto value : req.headers.all(name)) {
      std::string_view rest = value;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        if (base::ascii_iequals(base::ascii_trim(rest.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return false;
  };
  if (!has_token("connection", "upgrade")) return plain(400, "Connection header did not include 'upgrade'");
  if (!has_token("upgrade", "websocket")) return plain(400, "`Upgrade` header did not include 'websocket'");
  const std::string* version = req.headers.find("sec-websocket-version");
  if (!version || base::ascii_trim(*version) != "13")
    return plain(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!req.headers.find("sec-websocket-key")) return plain(400, "`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

asio::awaitable<void> run_upgraded(AppStatePtr state, std::string agent_text, types::AgentId agent,
                                   std::shared_ptr<std::unique_ptr<WsConnectionGuard>> guard,
                                   std::shared_ptr<UpgradedConnection> up) {
  auto strand = asio::make_strand(up->socket.get_executor());
  asio::ip::tcp::socket socket(strand);
  boost::system::error_code ec;
  auto protocol = up->socket.local_endpoint(ec).protocol();
  if (ec) co_return;
  socket.assign(protocol, up->socket.release(), ec);
  if (ec) co_return;
  auto c = std::make_shared<Connection>(strand, std::move(socket));
  c->state = std::move(state);
  c->agent = agent;
  c->agent_text = std::move(agent_text);
  c->guard = std::move(*guard);

  http::request<http::empty_body> handshake;
  handshake.method(http::verb::get);
  handshake.target(up->request.target);
  handshake.version(up->request.version);
  for (const auto& h : up->request.headers.entries()) handshake.insert(h.name, h.value);
  // The protocol's own size limit is far above the 64 KB rule, so an oversized text frame
  // gets the rule's error frame instead of a closed socket; only the rule's size is ever
  // held of it.
  c->ws.read_message_max(16 * 1024 * 1024);
  c->ws.control_callback([weak = std::weak_ptr<Connection>(c)](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    if (auto conn = weak.lock()) conn->limits.on_ping();
  });
  auto run = [](ConnectionPtr conn, http::request<http::empty_body> hs) -> asio::awaitable<void> {
    boost::system::error_code accept_ec;
    co_await conn->ws.async_accept(hs, asio::redirect_error(asio::use_awaitable, accept_ec));
    if (accept_ec) co_return;
    co_await handle_agent_ws(conn);
  };
  asio::co_spawn(strand, run(c, std::move(handshake)), asio::detached);
}

}  // namespace

asio::awaitable<Response> agent_ws(AppStatePtr state, Request& req) {
  if (auto refused = not_an_upgrade(req)) co_return std::move(*refused);
  if (!req.peer) co_return plain(500, "Missing request extension: connection info");
  const std::string* id_text = req.param("id");
  std::string agent_text = id_text ? *id_text : std::string();

  auto key = std::string(base::utf8::trim(state->kernel->config()->api_key));
  if (!ws_upgrade_api_key_allowed(key, req.headers, req.target)) {
    api_log()->warn("WebSocket upgrade rejected: invalid auth");
    co_return Response::empty(401);
  }
  auto agent = types::AgentId::from_str(agent_text);
  if (!agent) co_return Response::empty(400);
  auto guard = try_acquire_ws_slot(req.peer->ip);
  if (!guard) {
    api_log()->warn("WebSocket rejected: too many connections from IP (max {}) ip={}", kMaxConnectionsPerIp,
                    req.peer->ip.to_string());
    co_return Response::empty(429);
  }
  if (!state->kernel->registry().get(*agent)) co_return Response::empty(404);

  Response res;
  auto held = std::make_shared<std::unique_ptr<WsConnectionGuard>>(std::move(guard));
  res.upgrade = [state, agent_text, id = *agent, held](std::shared_ptr<UpgradedConnection> up) {
    return run_upgraded(state, agent_text, id, held, std::move(up));
  };
  co_return res;
}

}  // namespace kestovan::api::ws
