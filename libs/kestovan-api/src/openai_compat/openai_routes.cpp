#include "openai_compat/openai_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_log.hpp"
#include "kestovan/base/channel.hpp"
#include "kestovan/base/json_text.hpp"
#include "openai_compat/openai_shapes.hpp"
#include "server/json_body.hpp"
#include "ws/chat_text.hpp"

namespace kestovan::api::openai_compat {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kQueueEvents = 64;
constexpr std::chrono::seconds kKeepAlive{15};

using EventTx = base::ChannelSender<std::string>;
using EventRx = base::ChannelReceiver<std::string>;

std::string sse_data(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// The response body: the queued events, already framed.
class SseStream final : public ResponseStream {
 public:
  explicit SseStream(EventRx rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    auto item = co_await rx_.receive();
    co_return item;
  }

 private:
  EventRx rx_;
};

// A ":" comment every 15 seconds keeps proxies and clients from timing the stream out.
asio::awaitable<void> keep_alive(EventTx tx, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    timer->expires_after(kKeepAlive);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || tx.is_closed()) co_return;
    tx.try_send(":\n\n");
  }
}

// Relays the turn's events as chunks. A turn that fails after the stream began ends with
// one error event in the protocol's shape, so clients raise instead of taking a truncated
// answer for a complete one.
asio::awaitable<void> relay(ApiKernel::StreamingTurn turn, EventTx tx, CompletionIds ids, std::string model,
                            std::shared_ptr<asio::steady_timer> keep_alive_timer) {
  ChunkRelay chunks;
  bool client_gone = false;
  while (!client_gone) {
    auto event = co_await turn.events.receive();
    if (!event) break;
    auto delta = chunks.on_event(*event);
    if (!delta) continue;
    auto text = sse_data(make_chunk(ids, model, *delta, std::nullopt));
    client_gone = !(co_await tx.send(std::move(text)));
  }
  std::optional<std::string> failure;
  if (!client_gone && turn.outcome) {
    auto outcome = co_await turn.outcome();
    if (!outcome) failure = outcome.error();
  }
  if (failure) {
    api_log()->warn("OpenAI compat: agent error: {}", *failure);
    auto body = error_body("server_error", std::nullopt, "Agent processing failed").dump();
    auto event = sse_data(body);
    co_await tx.send(std::move(event));
  } else if (!client_gone) {
    auto stop = sse_data(make_chunk(ids, model, nlohmann::ordered_json::object(), "stop"));
    co_await tx.send(std::move(stop));
    auto done = sse_data("[DONE]");
    co_await tx.send(std::move(done));
  }
  keep_alive_timer->cancel();
}

asio::awaitable<Response> stream_response(AppStatePtr state, ResolvedAgent agent, std::string input,
                                          CompletionIds ids) {
  ApiKernel::TurnRequest request;
  request.agent = agent.id;
  request.text = std::move(input);
  auto started = co_await state->kernel->send_message_streaming(std::move(request));
  if (!started)
    co_return error_response(500, "server_error", std::nullopt, "Streaming setup failed: " + started.error());
  auto [tx, rx] = base::make_channel<std::string>(kQueueEvents);
  nlohmann::ordered_json opening;
  opening["role"] = "assistant";
  tx.try_send(sse_data(make_chunk(ids, agent.name, opening, std::nullopt)));
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  asio::co_spawn(ex, keep_alive(tx, timer), asio::detached);
  asio::co_spawn(ex, relay(std::move(*started), std::move(tx), std::move(ids), std::move(agent.name), timer),
                 asio::detached);
  Response res;
  res.headers.add("content-type", "text/event-stream");
  res.headers.add("cache-control", "no-cache");
  res.stream = std::make_shared<SseStream>(std::move(rx));
  co_return res;
}

}  // namespace

asio::awaitable<Response> chat_completions(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  auto parsed = parse_chat_request(*body);
  if (!parsed) co_return Response::text(422, parsed.error());
  auto agent = resolve_agent(state->kernel->registry(), parsed->model);
  if (!agent)
    co_return error_response(404, "invalid_request_error", "model_not_found",
                             "No agent found for model '" + parsed->model + "'");
  if (!parsed->input)
    co_return error_response(400, "invalid_request_error", "missing_message", "No user message found in request");
  auto ids = CompletionIds::fresh();
  if (parsed->stream) {
    auto res = co_await stream_response(state, std::move(*agent), std::move(*parsed->input), std::move(ids));
    co_return res;
  }
  ApiKernel::TurnRequest request;
  request.agent = agent->id;
  request.text = std::move(*parsed->input);
  auto result = co_await state->kernel->send_message(std::move(request));
  if (!result) {
    api_log()->warn("OpenAI compat: agent error: {}", result.error());
    co_return error_response(500, "server_error", std::nullopt, "Agent processing failed");
  }
  auto reply = ws::strip_think_tags(result->response);
  auto answer =
      completion_response(ids, agent->name, reply, result->total_usage.input_tokens, result->total_usage.output_tokens);
  co_return Response::json(200, base::compact_json(answer));
}

asio::awaitable<Response> list_models(AppStatePtr state, Request&) {
  auto agents = state->kernel->registry().list();
  auto list = model_list(agents, unix_seconds_now());
  co_return Response::json(200, base::compact_json(list));
}

}  // namespace kestovan::api::openai_compat
