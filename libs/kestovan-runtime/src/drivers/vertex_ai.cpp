#include "kestovan/runtime/drivers/vertex_ai.hpp"

#include <cstdlib>
#include <mutex>

#include "drivers/cli_common.hpp"
#include "drivers/driver_common.hpp"
#include "drivers/gemini_wire.hpp"
#include "drivers/send_retry.hpp"
#include "drivers/stream_text.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/audit/vitals_classifier.hpp"
#include "kestovan/runtime/drivers/retry.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::drivers {

using detail::GeminiFlavor;
using detail::GeminiPart;
using detail::Json;
using types::ContentBlock;
using types::StopReason;

namespace {

constexpr std::chrono::seconds kTokenLifetime{3000};
// gcloud is outside the system; a hung login prompt must not hold a model call forever.
constexpr std::chrono::milliseconds kGcloudTimeout{60'000};

std::string vertex_call_id() { return "call_" + base::Uuid::v4().to_string().substr(0, 8); }

using Opened = detail::OpenedAnswer;

std::string vertex_error_message(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_object())
    if (auto e = parsed.find("error"); e != parsed.end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
  return body;
}

llm::LlmError vertex_error_for(std::uint16_t status, const std::string& body) {
  return detail::api_error(status, vertex_error_message(body));
}

boost::asio::awaitable<Opened> send_vertex(const base::HttpClient& client, const std::string& url,
                                           const std::string& token, const std::string& body, bool streaming) {
  detail::ProviderSend send{
      url,
      {{"Authorization", "Bearer " + token, true}, {"Content-Type", "application/json", false}},
      body,
      streaming ? "Sending Vertex AI streaming request" : "Sending Vertex AI request",
      streaming ? "Rate limited/overloaded (stream), retrying" : "Rate limited/overloaded, retrying",
      503,
      &vertex_error_for};
  co_return co_await detail::send_with_retries(client, send);
}

}  // namespace

std::shared_ptr<VertexAIDriver> VertexAIDriver::with_client(std::string project_id, std::string region,
                                                            base::HttpClient client) {
  return std::make_shared<VertexAIDriver>(std::move(project_id), std::move(region), std::move(client));
}

VertexAIDriver::VertexAIDriver(std::string project_id, std::string region, base::HttpClient client)
    : project_id_(std::move(project_id)), region_(std::move(region)), client_(detail::with_driver_timeouts(client)) {}

std::string VertexAIDriver::endpoint(std::string_view model, bool streaming) const {
  if (model.starts_with("models/")) model.remove_prefix(7);
  std::string base = endpoint_base_ ? *endpoint_base_ : "https://" + region_ + "-" + std::string(kVertexHostSuffix);
  std::string url = base + "/v1/projects/" + project_id_ + "/locations/" + region_ + "/publishers/google/models/" +
                    std::string(model) + ":" + (streaming ? "streamGenerateContent" : "generateContent");
  if (streaming) url += "?alt=sse";
  return url;
}

boost::asio::awaitable<std::expected<std::string, llm::LlmError>> VertexAIDriver::get_access_token() {
  {
    std::shared_lock lock(*cache_mu_);
    if (cache_->token && cache_->expires_at && std::chrono::steady_clock::now() < *cache_->expires_at) {
      log()->debug("Using cached Vertex AI access token");
      co_return *cache_->token;
    }
  }
  log()->info("Refreshing Vertex AI OAuth access token");
  auto fetched = co_await fetch_access_token();
  if (!fetched) co_return std::unexpected(fetched.error());
  {
    std::unique_lock lock(*cache_mu_);
    cache_->token = *fetched;
    cache_->expires_at = std::chrono::steady_clock::now() + kTokenLifetime;
  }
  co_return *fetched;
}

boost::asio::awaitable<std::expected<std::string, llm::LlmError>> VertexAIDriver::fetch_access_token() const {
  if (const char* env = std::getenv("VERTEX_AI_ACCESS_TOKEN"); env && *env && base::utf8::is_valid(env)) {
    log()->debug("Using pre-set VERTEX_AI_ACCESS_TOKEN");
    co_return std::string(env);
  }
  auto run_gcloud = [program = gcloud_](std::vector<std::string> args) {
    detail::ChildCommand command{program, std::move(args), base::current_environment(), kGcloudTimeout};
    return detail::run_child(command, 1024 * 1024);
  };
  auto adc =
      co_await base::run_blocking([&] { return run_gcloud({"auth", "application-default", "print-access-token"}); });
  if (adc && adc->success()) {
    std::string token = detail::decode_trimmed(adc->out.bytes);
    if (!token.empty()) {
      log()->debug("Successfully obtained Vertex AI access token via application-default");
      co_return token;
    }
  }
  auto plain = co_await base::run_blocking([&] { return run_gcloud({"auth", "print-access-token"}); });
  if (!plain)
    co_return std::unexpected(detail::missing_api_key_error("Failed to run gcloud: " + plain.error().message));
  if (!plain->started)
    co_return std::unexpected(detail::missing_api_key_error("Failed to run gcloud: " + plain->start_error.message()));
  if (!plain->success()) {
    std::string err = plain->timed_out ? std::string("timed out") : detail::decode_trimmed(plain->err.bytes);
    co_return std::unexpected(detail::missing_api_key_error(
        "gcloud auth failed: " + err +
        ". Ensure GOOGLE_APPLICATION_CREDENTIALS is set and run: gcloud auth activate-service-account "
        "--key-file=$GOOGLE_APPLICATION_CREDENTIALS"));
  }
  std::string token = detail::decode_trimmed(plain->out.bytes);
  if (token.empty()) co_return std::unexpected(detail::missing_api_key_error("Empty access token from gcloud"));
  log()->debug("Successfully obtained Vertex AI access token");
  co_return token;
}

boost::asio::awaitable<llm::LlmResult> VertexAIDriver::complete(const llm::CompletionRequest& request) {
  auto token = co_await get_access_token();
  if (!token) co_return std::unexpected(token.error());
  std::string body = detail::gemini_request_text(request, GeminiFlavor::Vertex);
  auto opened = co_await send_vertex(client_, endpoint(request.model, false), *token, body, false);
  if (opened.error) co_return std::unexpected(std::move(*opened.error));
  auto text = co_await opened.stream->read_all();
  if (!text) co_return std::unexpected(detail::http_error(text.error().message));
  auto answer = detail::read_gemini_body(*text, GeminiFlavor::Vertex);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->candidates.empty()) co_return std::unexpected(detail::parse_error("No candidates in Vertex AI response"));
  llm::CompletionResponse resp;
  const auto& cand = answer->candidates.front();
  for (const auto& p : cand.parts) {
    if (p.kind == GeminiPart::Kind::Text) {
      resp.content.push_back(ContentBlock::Text{p.text, std::nullopt});
    } else if (p.kind == GeminiPart::Kind::FunctionCall) {
      resp.tool_calls.push_back({vertex_call_id(), p.name, p.args});
    }
  }
  const bool calls = !resp.tool_calls.empty();
  const auto& f = cand.finish_reason;
  if (f && (*f == "STOP" || *f == "SAFETY" || *f == "BLOCKLIST" || *f == "RECITATION")) {
    resp.stop_reason = StopReason::EndTurn;
  } else if (f && *f == "MAX_TOKENS") {
    resp.stop_reason = StopReason::MaxTokens;
  } else {
    resp.stop_reason = calls ? StopReason::ToolUse : StopReason::EndTurn;
  }
  if (answer->usage) {
    resp.usage.input_tokens = answer->usage->first;
    resp.usage.output_tokens = answer->usage->second;
  }
  resp.vitals = audit::heuristic_vitals_from_content(resp.content, resp.tool_calls.size());
  co_return resp;
}

boost::asio::awaitable<llm::LlmResult> VertexAIDriver::stream(const llm::CompletionRequest& request,
                                                              llm::StreamSender tx) {
  auto token = co_await get_access_token();
  if (!token) co_return std::unexpected(token.error());
  std::string body = detail::gemini_request_text(request, GeminiFlavor::Vertex);
  auto opened = co_await send_vertex(client_, endpoint(request.model, true), *token, body, true);
  if (opened.error) co_return std::unexpected(std::move(*opened.error));

  detail::Utf8ChunkDecoder decoder;
  detail::DelimitedBuffer lines("\n");
  std::string decoded, text;
  types::TokenUsage usage;
  llm::CompletionResponse resp;
  std::vector<llm::StreamEvent> pending;
  std::size_t events_read = 0;
  for (;;) {
    auto chunk = co_await opened.stream->next_chunk();
    if (!chunk) co_return std::unexpected(detail::http_error(chunk.error().message));
    if (!*chunk) break;
    decoded.clear();
    decoder.feed(**chunk, decoded);
    lines.append(decoded);
    while (auto raw = lines.next()) {
      auto line = base::ascii_trim(*raw);
      // Server-sent events allow "data:" with or without the blank.
      if (!line.starts_with("data:")) continue;
      auto data = base::ascii_trim_start(line.substr(5));
      if (data.empty()) continue;
      if (data == "[DONE]") {
        ++events_read;
        continue;
      }
      if (auto deep = detail::check_json_depth(data, "streamed event")) co_return std::unexpected(std::move(*deep));
      Json parsed = Json::parse(data, nullptr, false);
      if (parsed.is_discarded()) continue;
      auto answer = detail::read_gemini_answer(parsed, GeminiFlavor::Vertex);
      if (!answer) continue;
      ++events_read;
      if (answer->usage) {
        usage.input_tokens = answer->usage->first;
        usage.output_tokens = answer->usage->second;
      }
      if (answer->candidates.empty()) continue;
      for (const auto& p : answer->candidates.front().parts) {
        if (p.kind == GeminiPart::Kind::Text) {
          text += p.text;
          pending.push_back(detail::text_delta(p.text));
        } else if (p.kind == GeminiPart::Kind::FunctionCall) {
          resp.tool_calls.push_back({vertex_call_id(), p.name, p.args});
        }
      }
    }
    for (auto& ev : pending) co_await detail::emit(tx, std::move(ev));
    pending.clear();
    if (lines.overflowed()) co_return std::unexpected(detail::oversized_stream_error());
  }
  if (events_read == 0) co_return std::unexpected(detail::empty_stream_error());
  resp.stop_reason = resp.tool_calls.empty() ? StopReason::EndTurn : StopReason::ToolUse;
  resp.usage = usage;
  if (!text.empty()) resp.content.push_back(ContentBlock::Text{text, std::nullopt});
  resp.vitals = audit::heuristic_vitals_from_content(resp.content, resp.tool_calls.size());
  co_await detail::emit(tx, detail::content_complete(resp.stop_reason, usage));
  co_return resp;
}

}  // namespace kestovan::runtime::drivers
