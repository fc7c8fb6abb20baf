#include "routes/messaging.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_log.hpp"
#include "kestovan/api/routes/upload_store.hpp"
#include "kestovan/api/types.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/skills_staging.hpp"
#include "kestovan/memory/json_value_depth.hpp"
#include "kestovan/types/turn_outcome.hpp"
#include "routes/message_prep.hpp"
#include "routes/route_support.hpp"
#include "ws/chat_text.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
namespace llm = runtime::llm;

namespace {

constexpr std::size_t kMaxMessageBytes = 65536;
constexpr std::string_view kMessagePath = "/api/agents/:id/message";
constexpr std::string_view kStreamPath = "/api/agents/:id/message/stream";
constexpr std::string_view kSplitHint = "Shorten the prompt or split attachments across turns.";
constexpr std::string_view kNotFoundHint = "Spawn an agent or pick a valid id from GET /api/agents.";

std::string named_frame(std::string_view name, const nlohmann::json& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += base::compact_json(data);
  out += "\n\n";
  return out;
}

constexpr std::string_view kSkip = ": skip\n\n";

// The reply text the user sees: empty when silent, else the text without think blocks, or
// a note saying why there is none.
std::string choose_reply(const runtime::agent_loop::AgentLoopResult& r) {
  if (r.silent) return {};
  std::string text = ws::strip_think_tags(r.response);
  if (!base::utf8::trim(text).empty()) return text;
  if (r.total_usage.input_tokens > 0 || r.total_usage.output_tokens > 0)
    return fmt::format("[The agent completed processing but returned no text response. ({} in / {} out | {} iter)]",
                       r.total_usage.input_tokens, r.total_usage.output_tokens, r.iterations);
  return "[No assistant text (0 tokens). The model call did not complete \xE2\x80\x94 usually a missing or invalid "
         "provider API key. For OpenRouter: Settings \xE2\x86\x92 Providers, or set OPENROUTER_API_KEY for the daemon. "
         "If an error line appears below, that is the real cause.]";
}

Response delivery_failed(const Request& req, const std::string& raw_id, const std::string& error) {
  api_log()->warn("send_message failed for agent {}: {}", raw_id, error);
  unsigned status = 500;
  std::string_view hint = "Check provider keys, model availability, and daemon logs for this request_id.";
  if (error.find("Agent not found") != std::string::npos) {
    status = 404;
    hint = "The agent may have been stopped; refresh GET /api/agents.";
  } else if (error.find("quota") != std::string::npos || error.find("Quota") != std::string::npos) {
    status = 429;
    hint = "Budget or provider rate limit \xE2\x80\x94 check /api/budget and provider health.";
  }
  return api_json_error(status, req.request_id_or(), kMessagePath, "Message delivery failed", error, hint);
}

// A spoken copy of the reply with the local engines, registered as an upload.
asio::awaitable<void> add_voice_reply(ApiKernel& kernel, std::string reply, MessageResponse& out) {
  if (!kernel.local_voice_effective().local_tts_ready()) {
    out.voice_reply_error =
        "local TTS not ready: no Piper bundle and no macOS `say` available \xE2\x80\x94 see /api/system/local-voice";
    co_return;
  }
  auto spoken = co_await kernel.synthesize_local_tts(std::move(reply));
  if (!spoken) {
    api_log()->warn("local TTS voice reply failed error=\"{}\"", spoken.error());
    out.voice_reply_error = spoken.error();
    co_return;
  }
  auto url = register_generated_upload("audio/wav", "voice_reply.wav", std::move(spoken->first));
  if (!url) {
    api_log()->warn("voice reply upload failed error=\"{}\"", url.error());
    out.voice_reply_error = "voice upload failed: " + url.error();
    co_return;
  }
  out.voice_reply_audio_url = *url;
  out.voice_reply_provider = spoken->second;
}

// The SSE body: a relay task moves the turn's events, encoded, through a one-slot channel
// and ends it with an end-of-file entry; next() waits for a frame or 15 seconds, whichever
// comes first. Dropping the body closes the channel, which ends the relay and lets go of
// the turn's receiver; the turn runs on.
class TurnEventStream final : public ResponseStream {
 public:
  using Frames = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  TurnEventStream(asio::any_io_executor ex, ApiKernel::StreamingTurn turn)
      : frames_(std::make_shared<Frames>(ex, 1)), timer_(ex) {
    asio::co_spawn(ex, relay(frames_, std::move(turn)), asio::detached);
  }
  ~TurnEventStream() override { frames_->close(); }

  asio::awaitable<std::optional<std::string>> next() override {
    if (ended_) co_return std::nullopt;
    timer_.expires_after(std::chrono::seconds(15));
    auto [order, recv_ec, frame, timer_ec] =
        co_await asio::experimental::make_parallel_group([this](auto token) { return frames_->async_receive(token); },
                                                         [this](auto token) { return timer_.async_wait(token); })
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1) co_return std::string(":\n\n");
    if (recv_ec) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(frame);
  }

 private:
  static asio::awaitable<void> relay(std::shared_ptr<Frames> frames, ApiKernel::StreamingTurn turn) {
    for (;;) {
      auto event = co_await turn.events.receive();
      if (!event) break;
      std::string frame = sse_frame(*event);
      boost::system::error_code ec;
      co_await frames->async_send(boost::system::error_code{}, std::move(frame),
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // the client has gone
    }
    if (turn.outcome) {
      // A turn that failed after the stream began says so once before the end.
      auto outcome = co_await turn.outcome();
      if (!outcome) {
        std::string frame = named_frame("error", {{"error", outcome.error()}});
        boost::system::error_code ec;
        co_await frames->async_send(boost::system::error_code{}, std::move(frame),
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    }
    // Closing would drop a frame still in the slot; the end travels behind it instead.
    boost::system::error_code ec;
    co_await frames->async_send(asio::error::eof, std::string(), asio::redirect_error(asio::use_awaitable, ec));
  }

  std::shared_ptr<Frames> frames_;
  asio::steady_timer timer_;
  bool ended_ = false;
};

}  // namespace

std::string sse_frame(const llm::StreamEvent& event) {
  try {
    return std::visit(
        [](const auto& e) -> std::string {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, llm::TextDelta>) {
            return named_frame("chunk", {{"content", e.text}, {"done", false}});
          } else if constexpr (std::is_same_v<E, llm::ToolUseStart>) {
            return named_frame("tool_use", {{"id", e.id}, {"tool", e.name}});
          } else if constexpr (std::is_same_v<E, llm::ToolInputDelta>) {
            if (e.text.empty()) return std::string(kSkip);
            return named_frame("tool_input_delta", {{"delta", e.text}});
          } else if constexpr (std::is_same_v<E, llm::ToolUseEnd>) {
            return named_frame("tool_input",
                               {{"id", e.id},
                                {"input", memory::json_value_depth::clone_json_value_within_depth_limit(e.input)},
                                {"tool", e.name}});
          } else if constexpr (std::is_same_v<E, llm::ContentComplete>) {
            return named_frame(
                "done",
                {{"done", true},
                 {"usage", {{"input_tokens", e.usage.input_tokens}, {"output_tokens", e.usage.output_tokens}}}});
          } else if constexpr (std::is_same_v<E, llm::PhaseChange>) {
            return named_frame(
                "phase", {{"detail", e.detail ? nlohmann::json(*e.detail) : nlohmann::json()}, {"phase", e.phase}});
          } else if constexpr (std::is_same_v<E, llm::ToolExecutionResult>) {
            return named_frame("tool_result",
                               {{"id", e.id}, {"is_error", e.is_error}, {"result", e.result}, {"tool", e.name}});
          } else if constexpr (std::is_same_v<E, llm::PlixRuntimeTelemetry>) {
            return named_frame("plix_runtime_telemetry",
                               memory::json_value_depth::clone_json_value_within_depth_limit(e.telemetry));
          } else {
            return std::string(kSkip);  // reasoning text and the turn record are not relayed
          }
        },
        event);
  } catch (const std::exception&) {
    return "data: error\n\n";
  }
}

asio::awaitable<Response> send_message(AppStatePtr state, Request& req) {
  auto body = co_await read_record_body<MessageRequest>(req);
  if (!body) co_return std::move(body.error());
  MessageRequest request = std::move(*body);
  const std::string raw_id = path_param(req, "id");
  const std::string rid = req.request_id_or();
  auto agent = types::AgentId::from_str(raw_id);
  if (!agent)
    co_return invalid_agent_id(req, kMessagePath, "Use the id from GET /api/agents or the dashboard agent list.");
  if (request.message.size() > kMaxMessageBytes)
    co_return api_json_error(413, rid, kMessagePath, "Message too large", "Message exceeds 65536 bytes.", kSplitHint);
  ApiKernel& kernel = *state->kernel;
  if (!kernel.registry().contains(*agent)) co_return agent_not_found(rid, kMessagePath, raw_id, kNotFoundHint);

  std::optional<std::vector<types::ContentBlock>> blocks;
  if (!request.attachments.empty()) {
    auto images = resolve_attachments(request.attachments);
    if (!images.empty()) blocks = std::move(images);
  }
  const types::AgentId agent_id = *agent;
  std::string text = co_await compose_turn_text(kernel, agent_id, request.message, request.attachments);
  if (text.size() > kMaxMessageBytes)
    co_return api_json_error(413, rid, kMessagePath, "Message too large",
                             "Message exceeds 65536 bytes after attachments.", kSplitHint);
  auto [voice, visibility] = message_turn_constraints(request, request.attachments);

  ApiKernel::TurnRequest turn{agent_id, std::move(text), std::move(blocks), request.sender_id, request.sender_name,
                              voice,    visibility};
  auto result = co_await kernel.send_message(std::move(turn));
  if (!result) co_return delivery_failed(req, raw_id, result.error());
  runtime::agent_loop::AgentLoopResult& r = *result;

  MessageResponse out;
  out.response = choose_reply(r);
  out.turn_outcome = std::string(base::enum_to_string(types::classify_turn_outcome(out.response, r.silent)));
  out.input_tokens = r.total_usage.input_tokens;
  out.output_tokens = r.total_usage.output_tokens;
  out.iterations = r.iterations;
  out.cost_usd = r.cost_usd;
  out.provider_charged_usd = r.provider_charged_usd;
  out.latency_ms = r.latency_ms;
  out.llm_fallback_note = r.llm_fallback_note;
  out.compression_savings_pct = r.compression_savings_pct;
  out.compressed_input = r.compressed_input;
  out.compression_semantic_score = r.compression_semantic_score;
  out.adaptive_confidence = r.adaptive_confidence;
  if (r.eco_counterfactual) out.eco_counterfactual = base::to_json_value(*r.eco_counterfactual);
  out.adaptive_eco_effective_mode = r.adaptive_eco_effective_mode;
  out.adaptive_eco_recommended_mode = r.adaptive_eco_recommended_mode;
  out.adaptive_eco_reason_codes = r.adaptive_eco_reason_codes;
  if (r.graph_memory_receipt)
    out.graph_memory_receipt = r.graph_memory_receipt_json ? std::move(*r.graph_memory_receipt_json)
                                                           : base::to_json_value(*r.graph_memory_receipt);
  if (r.plix_runtime_telemetry) out.plix_runtime_telemetry = r.plix_runtime_telemetry->record;

  if (auto intent = kernel::skills_staging::learn_prefixed_intent(request.message)) {
    auto frame = kernel::skills_staging::frame_from_agent_learn_turn(std::move(*intent), request.message, out.response,
                                                                     raw_id, r.silent);
    auto written = kernel::skills_staging::write_skill_draft_markdown(kernel.config()->home_dir, frame);
    if (written) {
      api_log()->info("skill draft from [learn] message path={} agent={}", written->string(), raw_id);
      out.skill_draft_path = written->string();
    } else {
      api_log()->warn("skill draft write failed error=\"{}\" agent={}", written.error(), raw_id);
    }
  }
  if (request.voice_reply && !base::utf8::trim(out.response).empty()) {
    const std::string reply = out.response;
    co_await add_voice_reply(kernel, reply, out);
  }
  co_return json_reply(200, std::move(out).to_json());
}

asio::awaitable<Response> send_message_stream(AppStatePtr state, Request& req) {
  auto body = co_await read_record_body<MessageRequest>(req);
  if (!body) co_return std::move(body.error());
  MessageRequest request = std::move(*body);
  const std::string raw_id = path_param(req, "id");
  const std::string rid = req.request_id_or();
  auto agent = types::AgentId::from_str(raw_id);
  if (!agent) co_return invalid_agent_id(req, kStreamPath, kListIdsHint);
  if (request.message.size() > kMaxMessageBytes)
    co_return api_json_error(413, rid, kStreamPath, "Message too large", "Message exceeds 65536 bytes (64KB).",
                             "Shorten the prompt or split it across multiple messages.");
  ApiKernel& kernel = *state->kernel;
  if (!kernel.registry().contains(*agent)) co_return agent_not_found(rid, kStreamPath, raw_id, kNotFoundHint);
  const types::AgentId agent_id = *agent;
  std::string text = co_await compose_turn_text(kernel, agent_id, request.message, request.attachments);
  if (text.size() > kMaxMessageBytes)
    co_return api_json_error(413, rid, kStreamPath, "Message too large",
                             "Message exceeds 65536 bytes after attachments.", kSplitHint);
  auto [voice, visibility] = message_turn_constraints(request, request.attachments);
  ApiKernel::TurnRequest turn{agent_id, std::move(text), std::nullopt, request.sender_id, request.sender_name,
                              voice,    visibility};
  auto started = co_await kernel.send_message_streaming(std::move(turn));
  if (!started) {
    api_log()->warn("Streaming message failed for agent {}: {}", raw_id, started.error());
    co_return api_json_error(500, rid, kStreamPath, "Streaming message failed", started.error(),
                             "Check agent logs and LLM provider configuration.");
  }
  Response res;
  res.status = 200;
  res.headers.set("content-type", "text/event-stream");
  res.headers.set("cache-control", "no-cache");
  auto ex = co_await asio::this_coro::executor;
  res.stream = std::make_shared<TurnEventStream>(ex, std::move(*started));
  co_return res;
}

}  // namespace kestovan::api::routes
