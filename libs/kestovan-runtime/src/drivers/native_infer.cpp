#include "drivers/native_infer.hpp"

#include <fmt/format.h>

#include <charconv>

#include "drivers/stream_text.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/runtime/infer/planner_mode.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/runtime/infer/infer_tool_patch.hpp"
#include "tessik/provider_api/conversation_detection.hpp"

namespace kestovan::runtime::drivers {

namespace {

using nlohmann::json;

// One answer body and one event-stream line are bounded: the service is local, but a faulty
// one must not fill the daemon's memory.
constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{64} << 20;
constexpr std::size_t kMaxStreamLine = std::size_t{16} << 20;

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string_view role_text(types::Role role) {
  switch (role) {
    case types::Role::System:
      return "system";
    case types::Role::Assistant:
      return "assistant";
    case types::Role::User:
      break;
  }
  return "user";
}

// One text piece per block; images and unknown blocks give none.
std::string flatten(const types::MessageContent& content) {
  if (const auto* text = content.text()) return *text;
  std::string out;
  bool first = true;
  for (const auto& block : *content.blocks()) {
    std::optional<std::string> piece;
    std::visit(
        [&](const auto& b) {
          using B = std::decay_t<decltype(b)>;
          using A = types::ContentBlockAlternatives;
          if constexpr (std::is_same_v<B, A::Text>) {
            piece = b.text;
          } else if constexpr (std::is_same_v<B, A::ToolUse>) {
            piece =
                fmt::format("\n[tool_use {}] {}", b.name, b.input.dump(-1, ' ', false, json::error_handler_t::replace));
          } else if constexpr (std::is_same_v<B, A::ToolResult>) {
            piece = b.content;
          } else if constexpr (std::is_same_v<B, A::Thinking>) {
            piece = b.thinking;
          }
        },
        block.value);
    if (!piece) continue;
    if (!first) out += '\n';
    first = false;
    out += *piece;
  }
  return out;
}

llm::LlmError parse_failure(const tpa::ReadError& e) { return llm::LlmError::parse(e.to_string()); }

// The completion for an answer. The service's tool calls are passed on, each with a fresh id,
// so an agent on this path runs its tools like any other.
llm::CompletionResponse completion_from(const tpa::InferResponse& answer) {
  llm::CompletionResponse out;
  out.content.push_back(types::ContentBlock(types::ContentBlockAlternatives::Text{answer.output.text, std::nullopt}));
  for (const auto& call : answer.output.tool_calls) {
    std::string id = "call_" + base::Uuid::v4().to_simple();
    json input = call.args.is_null() ? json::object() : call.args;
    out.content.push_back(
        types::ContentBlock(types::ContentBlockAlternatives::ToolUse{id, call.name, input, std::nullopt}));
    out.tool_calls.push_back(types::ToolCall{std::move(id), call.name, std::move(input)});
  }
  out.stop_reason = out.tool_calls.empty() ? types::StopReason::EndTurn : types::StopReason::ToolUse;
  out.usage.input_tokens = answer.usage.input_tokens;
  out.usage.output_tokens = answer.usage.output_tokens;
  out.provider_cost_usd = answer.usage.cost_usd;
  return out;
}

const json* string_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

base::HttpClient native_infer_http_client() {
  base::HttpClientOptions options;
  options.user_agent = "duskwell/0.3.48";
  options.connect_timeout = env_millis("TESSIK_NATIVE_INFER_CONNECT_TIMEOUT_MS", std::chrono::seconds(10));
  options.body_idle_timeout = env_millis("TESSIK_NATIVE_INFER_IDLE_TIMEOUT_MS", std::chrono::seconds(300));
  options.header_timeout = options.body_idle_timeout;
  auto client = base::HttpClient::create(std::move(options));
  return client ? *client : base::HttpClient();
}

tpa::InferRequest infer_request_from_completion(const llm::CompletionRequest& request) {
  tpa::InferRequest out;
  out.request_id = base::Uuid::v4();
  out.session = tpa::SessionRef{};
  out.model.hint = request.model;
  if (request.system && !request.system->empty()) out.messages.push_back({"system", *request.system});
  for (const auto& m : request.messages) {
    std::string content = flatten(m.content);
    if (content.empty()) continue;
    out.messages.push_back({std::string(role_text(m.role)), std::move(content)});
  }
  const bool has_user =
      std::any_of(out.messages.begin(), out.messages.end(), [](const tpa::ChatMessage& m) { return m.role == "user"; });
  if (has_user)
    out.policy.suppress_tools_for_turn =
        tpa::conversation_suppress_tools_gated(out.messages, std::nullopt, std::nullopt, false);
  for (const auto& tool : request.tools) out.constraints.tool_contracts.push_back({tool.name, tool.input_schema});
  out.tool_patch_profiles = infer_tool_patch::named_floor_profiles();
  return out;
}

std::optional<json> tool_surface_from_manifest_metadata(const std::map<std::string, json>& meta) {
  for (const char* key : {"plix_tool_surface", "tool_surface"})
    if (auto it = meta.find(key); it != meta.end()) return it->second;
  return std::nullopt;
}

NativeInferDriver::NativeInferDriver(std::string base_url, std::optional<std::string> api_key, base::HttpClient client)
    : base_url_(planner_mode::normalize_infer_base_url(base_url)),
      api_key_(std::move(api_key)),
      client_(std::move(client)) {}

std::optional<std::string> NativeInferDriver::control_plane_api_key_from_env() {
  for (const char* name : {"TESSIK_NATIVE_INFER_API_KEY", "TESSIK_API_KEY"}) {
    auto v = env_var(name);
    if (v && !base::ascii_trim(*v).empty()) return std::string(base::ascii_trim(*v));
  }
  return std::nullopt;
}

bool NativeInferDriver::infer_session_protocol_enabled(std::string_view provider,
                                                       const std::optional<std::string>& provider_url,
                                                       std::string_view model) {
  if (!planner_mode::provider_is_plix_inference_server(provider, provider_url)) return false;
  if (!planner_mode::plixlang_native_infer_stack(provider, model)) return false;
  auto mode = env_var("TESSIK_INFER_SESSION_MODE");
  if (!mode) return true;
  const std::string v = base::ascii_lower(base::ascii_trim(*mode));
  return v.empty() || v == "1" || v == "on" || v == "yes" || v == "exp" || v == "true" || v == "experimental";
}

base::HttpRequest NativeInferDriver::make_request(std::string method, std::string path,
                                                  std::optional<std::string> body) const {
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base::HttpRequest r;
  r.method = std::move(method);
  r.url = std::string(base) + path;
  r.max_body_bytes = kMaxBodyBytes;
  if (body) {
    r.body = std::move(*body);
    r.header("Content-Type", "application/json");
  }
  if (api_key_ && !api_key_->empty()) r.header("Authorization", "Bearer " + *api_key_, true);
  return r;
}

boost::asio::awaitable<std::expected<std::string, llm::LlmError>> NativeInferDriver::send(
    base::HttpRequest request) const {
  auto sent = co_await client_.send(std::move(request));
  if (!sent) co_return std::unexpected(llm::LlmError::http(sent.error().message));
  if (!sent->is_success()) co_return std::unexpected(llm::LlmError::api(sent->status, std::move(sent->body)));
  co_return std::move(sent->body);
}

boost::asio::awaitable<std::expected<tpa::InferResponse, llm::LlmError>> NativeInferDriver::send_streamed(
    base::HttpRequest request, const llm::StreamSender& tx) const {
  auto opened = co_await client_.open(std::move(request));
  if (!opened) co_return std::unexpected(llm::LlmError::http(opened.error().message));
  base::HttpStream answer = std::move(*opened);
  if (answer.status() < 200 || answer.status() > 299) {
    auto body = co_await answer.read_all();
    co_return std::unexpected(llm::LlmError::api(answer.status(), body ? std::move(*body) : std::string()));
  }
  auto result = co_await consume_infer_sse_stream(answer, tx);
  co_return result;
}

boost::asio::awaitable<std::expected<tpa::InferResponse, llm::LlmError>> NativeInferDriver::consume_infer_sse_stream(
    base::HttpStream& answer, const llm::StreamSender& tx) {
  detail::Utf8ChunkDecoder decoder;
  detail::DelimitedBuffer lines{"\n", kMaxStreamLine};
  std::string decoded;
  for (;;) {
    auto chunk = co_await answer.next_chunk();
    if (!chunk) co_return std::unexpected(llm::LlmError::http(chunk.error().message));
    if (!*chunk) co_return std::unexpected(llm::LlmError::parse("infer stream ended without a complete InferResponse"));
    decoded.clear();
    decoder.feed(**chunk, decoded);
    lines.append(decoded);
    if (lines.overflowed()) co_return std::unexpected(llm::LlmError::parse("infer stream line too long"));
    while (auto line = lines.next()) {
      std::string_view text = base::ascii_trim_end(*line);
      if (!text.starts_with("data:")) continue;
      std::string_view data = base::ascii_trim_start(text.substr(5));
      if (data == "[DONE]") continue;
      json object = json::parse(data, nullptr, false);
      if (object.is_discarded() || !object.is_object()) continue;
      if (auto err = object.find("error"); err != object.end()) {
        const json* message = err->is_object() ? string_member(*err, "message") : nullptr;
        co_return std::unexpected(
            llm::LlmError::api(502, message ? message->get<std::string>() : std::string("infer stream error")));
      }
      const auto streamed = object.find("stream");
      if (streamed != object.end() && streamed->is_boolean() && streamed->get<bool>()) {
        if (const json* phase = string_member(object, "phase")) {
          const json* detail = string_member(object, "detail");
          // Waits for room, so events keep the stream's order; a gone receiver drops them.
          llm::StreamEvent event =
              llm::PhaseChange{phase->get<std::string>(),
                               detail ? std::optional<std::string>(detail->get<std::string>()) : std::nullopt};
          co_await tx.send(std::move(event));
          continue;
        }
        if (const json* delta = string_member(object, "delta")) {
          if (!delta->get_ref<const std::string&>().empty()) {
            llm::StreamEvent event = llm::TextDelta{delta->get<std::string>()};
            co_await tx.send(std::move(event));
          }
          continue;
        }
      }
      if (object.contains("output") && object.contains("validation")) {
        auto response = tpa::read_infer_response(object);
        if (!response) co_return std::unexpected(parse_failure(response.error()));
        co_return std::move(*response);
      }
    }
  }
}

boost::asio::awaitable<std::expected<tpa::InferResponse, llm::LlmError>> NativeInferDriver::infer(
    tpa::InferRequest request) const {
  base::HttpRequest http = make_request("POST", "/tessik/v1/infer", tpa::write_infer_request(request));
  auto body = co_await send(std::move(http));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto response = tpa::read_infer_response(std::string_view(*body));
  if (!response) co_return std::unexpected(parse_failure(response.error()));
  co_return std::move(*response);
}

boost::asio::awaitable<std::expected<tpa::InferResponse, llm::LlmError>> NativeInferDriver::infer_with_stream(
    tpa::InferRequest request, std::optional<llm::StreamSender> tx) const {
  if (!tx) {
    auto plain = co_await infer(std::move(request));
    co_return plain;
  }
  base::HttpRequest http = make_request("POST", "/tessik/v1/infer/stream", tpa::write_infer_request(request));
  auto streamed = co_await send_streamed(std::move(http), *tx);
  co_return streamed;
}

boost::asio::awaitable<std::expected<tpa::InferSessionCreateResponse, llm::LlmError>>
NativeInferDriver::create_infer_session(tpa::InferSessionCreateBody body) const {
  base::HttpRequest http = make_request("POST", "/tessik/v1/infer/session", tpa::write_create_body(body));
  auto text = co_await send(std::move(http));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto response = tpa::read_session_create_response(*text);
  if (!response) co_return std::unexpected(parse_failure(response.error()));
  co_return std::move(*response);
}

boost::asio::awaitable<std::expected<tpa::InferResponse, llm::LlmError>> NativeInferDriver::turn_infer_with_stream(
    base::Uuid session_id, tpa::InferSessionTurnRequest request, std::optional<llm::StreamSender> tx) const {
  const std::string path = "/tessik/v1/infer/session/" + session_id.to_string();
  if (tx) {
    base::HttpRequest http = make_request("POST", path + "/stream", base::to_json(request));
    auto streamed = co_await send_streamed(std::move(http), *tx);
    co_return streamed;
  }
  base::HttpRequest http = make_request("POST", path + "/turn", base::to_json(request));
  auto body = co_await send(std::move(http));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto response = tpa::read_infer_response(std::string_view(*body));
  if (!response) co_return std::unexpected(parse_failure(response.error()));
  co_return std::move(*response);
}

boost::asio::awaitable<std::expected<tpa::InferSessionCreateResponse, llm::LlmError>>
NativeInferDriver::patch_infer_session(base::Uuid session_id, tpa::InferSessionPatchRequest request) const {
  base::HttpRequest http =
      make_request("PATCH", "/tessik/v1/infer/session/" + session_id.to_string(), base::to_json(request));
  auto text = co_await send(std::move(http));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto response = tpa::read_session_create_response(*text);
  if (!response) co_return std::unexpected(parse_failure(response.error()));
  co_return std::move(*response);
}

boost::asio::awaitable<std::optional<std::uint16_t>> NativeInferDriver::try_delete_infer_session(
    base::Uuid session_id, std::optional<std::string> tenant_id) const {
  std::string path = "/tessik/v1/infer/session/" + session_id.to_string();
  if (tenant_id) {
    std::string_view tenant = base::ascii_trim(*tenant_id);
    if (!tenant.empty()) path += "?tenant_id=" + form_encode(tenant);
  }
  base::HttpRequest http = make_request("DELETE", std::move(path), std::nullopt);
  auto sent = co_await client_.send(std::move(http));
  if (!sent) co_return std::nullopt;
  co_return sent->status;
}

boost::asio::awaitable<void> NativeInferDriver::delete_infer_session(base::Uuid session_id,
                                                                     std::optional<std::string> tenant_id) const {
  auto outcome = co_await try_delete_infer_session(session_id, std::move(tenant_id));
  (void)outcome;
}

boost::asio::awaitable<llm::LlmResult> NativeInferDriver::complete(const llm::CompletionRequest& request) {
  tpa::InferRequest infer_request = infer_request_from_completion(request);
  auto answer = co_await infer(std::move(infer_request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return completion_from(*answer);
}

boost::asio::awaitable<llm::LlmResult> NativeInferDriver::stream(const llm::CompletionRequest& request,
                                                                 llm::StreamSender tx) {
  tpa::InferRequest infer_request = infer_request_from_completion(request);
  std::optional<llm::StreamSender> sender = tx;
  auto answer = co_await infer_with_stream(std::move(infer_request), std::move(sender));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  llm::CompletionResponse response = completion_from(*answer);
  for (const auto& call : response.tool_calls) {
    llm::StreamEvent start = llm::ToolUseStart{call.id, call.name};
    co_await tx.send(std::move(start));
    llm::StreamEvent end = llm::ToolUseEnd{call.id, call.name, call.input};
    co_await tx.send(std::move(end));
  }
  llm::StreamEvent done = llm::ContentComplete{response.stop_reason, response.usage};
  co_await tx.send(std::move(done));
  co_return response;
}

}  // namespace kestovan::runtime::drivers
