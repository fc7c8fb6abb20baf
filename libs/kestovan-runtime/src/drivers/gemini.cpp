#include "kestovan/runtime/drivers/gemini.hpp"

#include "drivers/driver_common.hpp"
#include "drivers/gemini_wire.hpp"
#include "drivers/send_retry.hpp"
#include "drivers/stream_text.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/audit/vitals_classifier.hpp"
#include "kestovan/runtime/drivers/retry.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::drivers {

using detail::GeminiFlavor;
using detail::GeminiPart;
using detail::Json;
using detail::OJson;
using types::ContentBlock;
using types::StopReason;

namespace {

std::optional<Json> signature_meta(const std::optional<std::string>& sig) {
  if (!sig) return std::nullopt;
  return Json{{"thought_signature", *sig}};
}

using Opened = detail::OpenedAnswer;

}  // namespace

std::string detail::parse_gemini_error(std::string_view body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto err = parsed.find("error");
    if (err != parsed.end() && err->is_object()) {
      auto msg = err->find("message");
      auto status = err->find("status");
      auto code = err->find("code");
      bool valid = msg != err->end() && msg->is_string() &&
                   (status == err->end() || status->is_string() || status->is_null()) &&
                   (code == err->end() || code->is_number_integer() || code->is_null());
      if (valid) {
        if (status != err->end() && status->is_string())
          return status->get<std::string>() + ": " + msg->get<std::string>();
        return msg->get<std::string>();
      }
    }
  }
  if (!body.empty() && body.front() == '<')
    return "Google API returned an HTML error page — check your API key and model name";
  return std::string(body);
}

GeminiDriver::GeminiDriver(std::string api_key, std::string base_url, base::HttpClient client)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(detail::with_driver_timeouts(client)) {}

OJson GeminiDriver::build_request_body(const llm::CompletionRequest& request) const {
  return detail::gemini_request_body(request, GeminiFlavor::Gemini);
}

std::string GeminiDriver::generate_url(std::string_view model) const {
  return base_url_ + "/v1beta/models/" + std::string(model) + ":generateContent";
}

std::string GeminiDriver::stream_url(std::string_view model) const {
  return base_url_ + "/v1beta/models/" + std::string(model) + ":streamGenerateContent?alt=sse";
}

namespace {

llm::LlmError gemini_error_for(std::uint16_t status, const std::string& body) {
  std::string message = detail::parse_gemini_error(body);
  if (status == 401 || status == 403) return detail::authentication_failed_error(message);
  if (status == 404) return detail::model_not_found_error(message);
  return detail::api_error(status, message);
}

boost::asio::awaitable<Opened> send_gemini(const base::HttpClient& client, const std::string& url,
                                           const std::string& key, const std::string& body, bool streaming) {
  detail::ProviderSend send{
      url,
      {{"x-goog-api-key", key, true}, {"content-type", "application/json", false}},
      body,
      streaming ? "Sending Gemini streaming request" : "Sending Gemini API request",
      streaming ? "Rate limited/overloaded (stream), retrying" : "Rate limited/overloaded, retrying",
      503,
      &gemini_error_for};
  co_return co_await detail::send_with_retries(client, send);
}

std::expected<llm::CompletionResponse, llm::LlmError> convert_response(const detail::GeminiAnswer& answer) {
  if (answer.candidates.empty()) return std::unexpected(detail::parse_error("No candidates in Gemini response"));
  const auto& cand = answer.candidates.front();
  if (!cand.has_content) {
    std::string reason = cand.finish_reason.value_or("unknown");
    log()->warn("Gemini returned candidate with no content finish_reason={}", reason);
    return std::unexpected(detail::parse_error("Gemini returned empty response (finish_reason: " + reason + ")"));
  }
  llm::CompletionResponse resp;
  for (const auto& p : cand.parts) {
    switch (p.kind) {
      case GeminiPart::Kind::Thought:
        if (!p.text.empty()) resp.content.push_back(ContentBlock::Thinking{p.text});
        break;
      case GeminiPart::Kind::Text:
        if (!p.text.empty()) resp.content.push_back(ContentBlock::Text{p.text, signature_meta(p.signature)});
        break;
      case GeminiPart::Kind::FunctionCall: {
        std::string id = detail::new_call_id();
        resp.content.push_back(ContentBlock::ToolUse{id, p.name, p.args, signature_meta(p.signature)});
        resp.tool_calls.push_back({id, p.name, p.args});
        break;
      }
      default:
        break;
    }
  }
  if (!resp.tool_calls.empty()) {
    resp.stop_reason = StopReason::ToolUse;
  } else if (cand.finish_reason == "MAX_TOKENS") {
    resp.stop_reason = StopReason::MaxTokens;
  } else {
    resp.stop_reason = StopReason::EndTurn;
  }
  if (answer.usage) {
    resp.usage.input_tokens = answer.usage->first;
    resp.usage.output_tokens = answer.usage->second;
  }
  resp.vitals = audit::heuristic_vitals_from_content(resp.content, resp.tool_calls.size());
  return resp;
}

}  // namespace

boost::asio::awaitable<llm::LlmResult> GeminiDriver::complete(const llm::CompletionRequest& request) {
  std::string body = detail::gemini_request_text(request, GeminiFlavor::Gemini);
  auto opened = co_await send_gemini(client_, generate_url(request.model), api_key_, body, false);
  if (opened.error) co_return std::unexpected(std::move(*opened.error));
  auto text = co_await opened.stream->read_all();
  if (!text) co_return std::unexpected(detail::http_error(text.error().message));
  auto answer = detail::read_gemini_body(*text, GeminiFlavor::Gemini);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return convert_response(*answer);
}

boost::asio::awaitable<llm::LlmResult> GeminiDriver::stream(const llm::CompletionRequest& request,
                                                            llm::StreamSender tx) {
  std::string body = detail::gemini_request_text(request, GeminiFlavor::Gemini);
  auto opened = co_await send_gemini(client_, stream_url(request.model), api_key_, body, true);
  if (opened.error) co_return std::unexpected(std::move(*opened.error));

  detail::Utf8ChunkDecoder decoder;
  detail::DelimitedBuffer lines("\n");
  std::string decoded, text;
  std::optional<std::string> text_signature, finish;
  struct Call {
    std::string name;
    Json args;
    std::optional<std::string> signature;
  };
  std::vector<Call> calls;
  std::uint64_t chunks = 0, sse_lines = 0, input_tokens = 0, output_tokens = 0;
  std::vector<llm::StreamEvent> pending;
  std::size_t events_read = 0;

  auto process = [&](const detail::GeminiAnswer& a) {
    ++events_read;
    if (a.usage) {
      input_tokens = a.usage->first;
      output_tokens = a.usage->second;
    }
    for (const auto& cand : a.candidates) {
      if (cand.finish_reason) finish = cand.finish_reason;
      for (const auto& p : cand.parts) {
        switch (p.kind) {
          case GeminiPart::Kind::FunctionCall: {
            std::string id = detail::new_call_id();
            pending.push_back(detail::tool_use_start(id, p.name));
            pending.push_back(detail::tool_input_delta(base::compact_json(p.args)));
            pending.push_back(detail::tool_use_end(id, p.name, p.args));
            calls.push_back({p.name, p.args, p.signature});
            break;
          }
          case GeminiPart::Kind::Thought:
            if (!p.text.empty()) pending.push_back(detail::thinking_delta(p.text));
            break;
          case GeminiPart::Kind::Text:
            if (!p.text.empty()) {
              text += p.text;
              pending.push_back(detail::text_delta(p.text));
            }
            if (p.signature) text_signature = p.signature;
            break;
          default:
            break;
        }
      }
    }
  };
  auto data_of = [](std::string_view line) -> std::optional<std::string_view> {
    if (line.size() <= 4 || !line.starts_with("data:")) return std::nullopt;
    auto d = base::ascii_trim_start(line.substr(5));
    if (d.empty()) return std::nullopt;
    return d;
  };

  for (;;) {
    auto chunk = co_await opened.stream->next_chunk();
    if (!chunk) co_return std::unexpected(detail::http_error(chunk.error().message));
    if (!*chunk) break;
    ++chunks;
    decoded.clear();
    decoder.feed(**chunk, decoded);
    lines.append(decoded);
    while (auto raw = lines.next()) {
      auto line = base::ascii_trim_end(*raw);
      if (line.empty() || line.front() == ':') continue;
      ++sse_lines;
      auto data = data_of(line);
      if (!data) continue;
      if (auto deep = detail::check_json_depth(*data, "streamed event")) co_return std::unexpected(std::move(*deep));
      auto answer = detail::read_gemini_body(std::string(*data), GeminiFlavor::Gemini);
      if (!answer) {
        log()->debug("Failed to parse Gemini SSE data line error={} data_preview={}", answer.error().message,
                     base::utf8::truncate(*data, 200));
        continue;
      }
      process(*answer);
    }
    for (auto& ev : pending) co_await detail::emit(tx, std::move(ev));
    pending.clear();
    if (lines.overflowed()) co_return std::unexpected(detail::oversized_stream_error());
  }
  // A last data line without its line feed still counts.
  std::string rest(base::ascii_trim(lines.remaining()));
  if (auto data = data_of(rest)) {
    if (auto deep = detail::check_json_depth(*data, "streamed event")) co_return std::unexpected(std::move(*deep));
    Json parsed = Json::parse(*data, nullptr, false);
    if (!parsed.is_discarded())
      if (auto answer = detail::read_gemini_answer(parsed, GeminiFlavor::Gemini)) process(*answer);
    for (auto& ev : pending) co_await detail::emit(tx, std::move(ev));
    pending.clear();
  }

  if (!text.empty() || !calls.empty() || input_tokens > 0 || output_tokens > 0) {
    log()->debug(
        "Gemini SSE stream completed chunks={} sse_lines={} text_len={} tool_count={} finish={} input_tokens={} "
        "output_tokens={}",
        chunks, sse_lines, text.size(), calls.size(), finish.value_or(""), input_tokens, output_tokens);
  } else {
    log()->warn(
        "Gemini SSE stream returned empty: 0 content, 0 tokens — likely a silently failed request chunks={} "
        "sse_lines={} finish={} buffer_remaining={}",
        chunks, sse_lines, finish.value_or(""), lines.remaining().size());
  }
  if (events_read == 0) co_return std::unexpected(detail::empty_stream_error());

  llm::CompletionResponse resp;
  if (!text.empty()) resp.content.push_back(ContentBlock::Text{text, signature_meta(text_signature)});
  for (const auto& c : calls) {
    std::string id = detail::new_call_id();
    resp.content.push_back(ContentBlock::ToolUse{id, c.name, c.args, signature_meta(c.signature)});
    resp.tool_calls.push_back({id, c.name, c.args});
  }
  if (!finish) {
    resp.stop_reason = calls.empty() ? StopReason::EndTurn : StopReason::ToolUse;
  } else if (*finish == "MAX_TOKENS") {
    resp.stop_reason = StopReason::MaxTokens;
  } else if (*finish == "STOP" || *finish == "SAFETY") {
    resp.stop_reason = StopReason::EndTurn;
  } else {
    resp.stop_reason = calls.empty() ? StopReason::EndTurn : StopReason::ToolUse;
  }
  resp.usage.input_tokens = input_tokens;
  resp.usage.output_tokens = output_tokens;
  resp.vitals = audit::heuristic_vitals_from_content(resp.content, resp.tool_calls.size());
  co_await detail::emit(tx, detail::content_complete(resp.stop_reason, resp.usage));
  co_return resp;
}

}  // namespace kestovan::runtime::drivers
