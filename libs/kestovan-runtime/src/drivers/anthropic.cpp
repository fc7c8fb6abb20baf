#include "kestovan/runtime/drivers/anthropic.hpp"

#include <cmath>
#include <map>

#include "drivers/anthropic_wire.hpp"
#include "drivers/driver_common.hpp"
#include "drivers/prepared_tools.hpp"
#include "drivers/send_retry.hpp"
#include "drivers/stream_text.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/runtime/audit/vitals_classifier.hpp"
#include "kestovan/runtime/drivers/retry.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::drivers {

using detail::Json;
using detail::OJson;
using types::ContentBlock;
using types::Role;
using types::StopReason;

namespace {

constexpr std::string_view kAnthropicVersion = "2023-06-01";

OJson ephemeral() { return {{"type", "ephemeral"}}; }

Json normalise_tool_input(const Json& input) {
  if (input.is_object()) return input;
  if (input.is_string()) {
    Json parsed = Json::parse(input.get_ref<const std::string&>(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  }
  return Json::object();
}

StopReason stop_from(std::string_view s) {
  if (s == "tool_use") return StopReason::ToolUse;
  if (s == "max_tokens") return StopReason::MaxTokens;
  if (s == "stop_sequence") return StopReason::StopSequence;
  return StopReason::EndTurn;
}

void log_caching(const types::TokenUsage& u, bool streaming) {
  if (u.cache_creation_input_tokens == 0 && u.cache_read_input_tokens == 0) return;
  double total = static_cast<double>(u.input_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens);
  long long rate = total == 0 ? 0 : std::llround(static_cast<double>(u.cache_read_input_tokens) * 100.0 / total);
  log()->debug("{} cache_write={} cache_read={} cache_hit_rate={} input={} output={}",
               streaming ? "Anthropic prompt caching active (streaming)" : "Anthropic prompt caching active",
               u.cache_creation_input_tokens, u.cache_read_input_tokens, rate, u.input_tokens, u.output_tokens);
}

std::string error_message(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto err = parsed.find("error");
    if (err != parsed.end() && err->is_object()) {
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string()) return msg->get<std::string>();
    }
  }
  return body;
}

// Reads an unsigned count: absent gives the fallback; null or another type is an error.
bool read_count(const Json& obj, const char* key, std::uint64_t& out, bool required, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) error = std::string("missing field `") + key + "`";
    return !required;
  }
  if (detail::is_u64(*it)) {
    out = it->get<std::uint64_t>();
    return true;
  }
  error = detail::invalid_type(*it, "u64");
  return false;
}

}  // namespace

std::expected<llm::CompletionResponse, llm::LlmError> detail::parse_anthropic_answer(const std::string& text) {
  if (auto deep = detail::check_json_depth(text, "reply")) return std::unexpected(std::move(*deep));
  Json root;
  try {
    root = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(detail::parse_error(detail::describe_json_error(e, text)));
  }
  auto fail = [](std::string m) { return std::unexpected(detail::parse_error(std::move(m))); };
  if (!root.is_object()) return fail(detail::invalid_type(root, "struct ApiResponse"));
  auto content = root.find("content");
  if (content == root.end()) return fail("missing field `content`");
  if (!content->is_array()) return fail(detail::invalid_type(*content, "a sequence"));
  auto stop = root.find("stop_reason");
  if (stop == root.end()) return fail("missing field `stop_reason`");
  if (!stop->is_string()) return fail(detail::invalid_type(*stop, "a string"));
  auto usage = root.find("usage");
  if (usage == root.end()) return fail("missing field `usage`");
  if (!usage->is_object()) return fail(detail::invalid_type(*usage, "struct ApiUsage"));

  llm::CompletionResponse resp;
  std::string err;
  if (!read_count(*usage, "input_tokens", resp.usage.input_tokens, true, err) ||
      !read_count(*usage, "output_tokens", resp.usage.output_tokens, true, err) ||
      !read_count(*usage, "cache_creation_input_tokens", resp.usage.cache_creation_input_tokens, false, err) ||
      !read_count(*usage, "cache_read_input_tokens", resp.usage.cache_read_input_tokens, false, err))
    return fail(err);

  for (const auto& block : *content) {
    if (!block.is_object()) return fail(detail::invalid_type(block, "internally tagged enum ResponseContentBlock"));
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) return fail("missing field `type`");
    const auto& t = type->get_ref<const std::string&>();
    auto str = [&](const char* key, std::string& out) -> bool {
      auto it = block.find(key);
      if (it == block.end()) {
        err = std::string("missing field `") + key + "`";
        return false;
      }
      if (!it->is_string()) {
        err = detail::invalid_type(*it, "a string");
        return false;
      }
      out = it->get<std::string>();
      return true;
    };
    if (t == "text") {
      std::string s;
      if (!str("text", s)) return fail(err);
      resp.content.push_back(ContentBlock::Text{std::move(s), std::nullopt});
    } else if (t == "thinking") {
      std::string s;
      if (!str("thinking", s)) return fail(err);
      resp.content.push_back(ContentBlock::Thinking{std::move(s)});
    } else if (t == "tool_use") {
      std::string id, name;
      if (!str("id", id) || !str("name", name)) return fail(err);
      auto input = block.find("input");
      if (input == block.end()) return fail("missing field `input`");
      resp.content.push_back(ContentBlock::ToolUse{id, name, *input, std::nullopt});
      resp.tool_calls.push_back({id, name, *input});
    } else {
      // Block kinds this system does not model (redacted thinking, server tool results, ...)
      // are skipped rather than failing the whole answer.
      log()->debug("Skipping Anthropic content block of unknown type type={}", t);
    }
  }
  resp.stop_reason = stop_from(stop->get_ref<const std::string&>());
  resp.vitals = audit::heuristic_vitals_from_content(resp.content, resp.tool_calls.size());
  log_caching(resp.usage, false);
  return resp;
}

std::optional<OJson> detail::build_system_with_cache(const std::optional<std::string>& system) {
  if (!system) return std::nullopt;
  if (system->empty()) return OJson("");
  OJson block = OJson::object();
  block["type"] = "text";
  block["text"] = *system;
  block["cache_control"] = ephemeral();
  return OJson::array({block});
}

void detail::add_cache_markers_to_messages(OJson& messages) {
  if (!messages.is_array() || messages.size() < 2) return;
  auto& msg = messages[messages.size() - 2];
  auto& content = msg["content"];
  if (!content.is_array() || content.empty()) return;
  auto& last = content.back();
  if (last["type"] == "tool_use") return;
  last["cache_control"] = ephemeral();
}

std::shared_ptr<AnthropicDriver> AnthropicDriver::with_client(std::string api_key, std::string base_url,
                                                              base::HttpClient client) {
  return std::make_shared<AnthropicDriver>(std::move(api_key), std::move(base_url), std::move(client));
}

AnthropicDriver::AnthropicDriver(std::string api_key, std::string base_url, base::HttpClient client)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(detail::with_driver_timeouts(client)) {
  bearer_auth_ = base_url_.find(detail::kOpenRouterGatewayDomain) != std::string::npos ||
                 base_url_.find(detail::kOpenCodeGatewayDomain) != std::string::npos;
}

namespace {

// The body with "tools" left null; the tools' text is set beside it when there are tools.
OJson anthropic_body_parts(const llm::CompletionRequest& request, bool streaming,
                           std::shared_ptr<const std::string>& tools_text) {
  std::optional<std::string> system = request.system;
  if (!system) {
    for (const auto& m : request.messages)
      if (m.role == Role::System && m.content.text()) {
        system = *m.content.text();
        break;
      }
  }
  OJson messages = OJson::array();
  for (const auto& m : request.messages) {
    if (m.role == Role::System) continue;
    OJson msg = OJson::object();
    msg["role"] = m.role == Role::User ? "user" : "assistant";
    if (const auto* text = m.content.text()) {
      msg["content"] = *text;
    } else {
      OJson blocks = OJson::array();
      for (const auto& b : *m.content.blocks()) {
        OJson out = OJson::object();
        if (auto* t = b.get_if<ContentBlock::Text>()) {
          out["type"] = "text";
          out["text"] = t->text;
        } else if (auto* img = b.get_if<ContentBlock::Image>()) {
          out["type"] = "image";
          out["source"] = {{"type", "base64"}, {"media_type", img->media_type}, {"data", img->data}};
        } else if (auto* u = b.get_if<ContentBlock::ToolUse>()) {
          out["type"] = "tool_use";
          out["id"] = u->id;
          out["name"] = u->name;
          out["input"] = OJson(normalise_tool_input(u->input));
        } else if (auto* r = b.get_if<ContentBlock::ToolResult>()) {
          out["type"] = "tool_result";
          out["tool_use_id"] = r->tool_use_id;
          out["content"] = r->content;
          if (r->is_error) out["is_error"] = true;
        } else {
          continue;  // thinking and unknown blocks are never sent back
        }
        blocks.push_back(std::move(out));
      }
      msg["content"] = std::move(blocks);
    }
    messages.push_back(std::move(msg));
  }
  detail::add_cache_markers_to_messages(messages);

  OJson body = OJson::object();
  // Room for every key: one added past the capacity would copy the messages already set.
  body.get_ref<OJson::object_t&>().reserve(8);
  body["model"] = request.model;
  body["max_tokens"] = request.max_tokens;
  if (auto sys = detail::build_system_with_cache(system)) body["system"] = std::move(*sys);
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) {
    tools_text = detail::prepared_tools(detail::ToolWire::Anthropic, request.tools);
    body["tools"] = nullptr;
  }
  body["temperature"] = detail::f32_json(request.temperature);
  if (streaming) body["stream"] = true;
  return body;
}

}  // namespace

OJson AnthropicDriver::build_request_body(const llm::CompletionRequest& request, bool streaming) const {
  std::shared_ptr<const std::string> tools;
  OJson body = anthropic_body_parts(request, streaming, tools);
  if (tools) body["tools"] = OJson::parse(*tools);
  return body;
}

std::string AnthropicDriver::build_request_text(const llm::CompletionRequest& request, bool streaming) const {
  std::shared_ptr<const std::string> tools;
  OJson body = anthropic_body_parts(request, streaming, tools);
  return tools ? detail::compact_json_with(body, "tools", *tools) : base::compact_json(body);
}

std::vector<base::HttpHeader> AnthropicDriver::request_headers() const {
  std::vector<base::HttpHeader> h;
  if (bearer_auth_) {
    h.push_back({"authorization", "Bearer " + api_key_, true});
  } else {
    h.push_back({"x-api-key", api_key_, true});
  }
  h.push_back({"anthropic-version", std::string(kAnthropicVersion), false});
  h.push_back({"content-type", "application/json", false});
  return h;
}

namespace {

using Opened = detail::OpenedAnswer;

llm::LlmError anthropic_error_for(std::uint16_t status, const std::string& body) {
  return detail::api_error(status, error_message(body));
}

boost::asio::awaitable<Opened> send_with_retries(const AnthropicDriver& d, const base::HttpClient& client,
                                                 const std::string& body, bool streaming) {
  detail::ProviderSend send{d.messages_url(),
                            d.request_headers(),
                            body,
                            streaming ? "Sending Anthropic streaming request" : "Sending Anthropic API request",
                            streaming ? "Rate limited (stream), retrying" : "Rate limited, retrying",
                            529,
                            &anthropic_error_for};
  co_return co_await detail::send_with_retries(client, send);
}

}  // namespace

boost::asio::awaitable<llm::LlmResult> AnthropicDriver::complete(const llm::CompletionRequest& request) {
  std::string body = build_request_text(request, false);
  auto opened = co_await send_with_retries(*this, client_, body, false);
  if (opened.error) co_return std::unexpected(std::move(*opened.error));
  auto text = co_await opened.stream->read_all();
  if (!text) co_return std::unexpected(detail::http_error(text.error().message));
  co_return detail::parse_anthropic_answer(*text);
}

namespace {

struct Accum {
  enum class Kind { Text, Thinking, ToolUse };
  Kind kind;
  std::string text;  // text, thinking, or the tool call's joined JSON fragments
  std::string id, name;
};

// Input that is not JSON reads as no input; input nested past the bound fails the call.
std::expected<Json, llm::LlmError> parse_input(const std::string& json_text) {
  if (auto deep = detail::check_json_depth(json_text, "tool call input")) return std::unexpected(std::move(*deep));
  Json v = Json::parse(json_text, nullptr, false);
  return v.is_discarded() ? Json::object() : v;
}

std::size_t index_of(const Json& data) {
  auto it = data.find("index");
  if (it != data.end() && detail::is_u64(*it)) return static_cast<std::size_t>(it->get<std::uint64_t>());
  return 0;
}

const Json* path(const Json& root, std::initializer_list<const char*> keys) {
  const Json* cur = &root;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

// Accumulates one Messages event stream and gathers its events.
struct detail::AnthropicStreamState {
  detail::Utf8ChunkDecoder decoder;
  detail::DelimitedBuffer blocks{"\n\n"};
  std::string decoded;
  std::vector<Accum> accs;
  // Server block index -> accumulator. Blocks of kinds this driver does not model get no
  // accumulator, so later indexes are looked up here rather than used as positions.
  std::map<std::size_t, std::size_t> by_index;
  StopReason stop = StopReason::EndTurn;
  types::TokenUsage usage;
  std::vector<llm::StreamEvent> pending;
  std::size_t events_read = 0;
  std::optional<llm::LlmError> error;  // the call fails with it; later events are ignored

  void handle(std::string_view event_block) {
    std::string_view type, data;
    std::size_t pos = 0;
    while (pos <= event_block.size()) {
      auto nl = event_block.find('\n', pos);
      std::string_view line = event_block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with("event:"))
        type = base::ascii_trim_start(line.substr(6));
      else if (line.starts_with("data:"))
        data = base::ascii_trim_start(line.substr(5));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    if (data.empty()) return;
    if ((error = detail::check_json_depth(data, "streamed event"))) return;
    Json d = Json::parse(data, nullptr, false);
    if (d.is_discarded()) return;
    ++events_read;
    auto u64 = [](const Json* v, std::uint64_t& out) {
      if (v && detail::is_u64(*v)) out = v->get<std::uint64_t>();
    };
    if (type == "message_start") {
      u64(path(d, {"message", "usage", "input_tokens"}), usage.input_tokens);
      u64(path(d, {"message", "usage", "cache_creation_input_tokens"}), usage.cache_creation_input_tokens);
      u64(path(d, {"message", "usage", "cache_read_input_tokens"}), usage.cache_read_input_tokens);
    } else if (type == "message_delta") {
      if (const Json* s = path(d, {"delta", "stop_reason"}); s && s->is_string())
        stop = stop_from(s->get<std::string>());
      u64(path(d, {"usage", "output_tokens"}), usage.output_tokens);
    } else if (type == "content_block_start") {
      const Json* bt = path(d, {"content_block", "type"});
      if (!bt || !bt->is_string()) return;
      const auto& kind = bt->get_ref<const std::string&>();
      std::size_t index = index_of(d);
      if (kind == "tool_use") {
        auto str = [&](const char* key) {
          const Json* v = path(d, {"content_block", key});
          return v && v->is_string() ? v->get<std::string>() : std::string();
        };
        Accum a{Accum::Kind::ToolUse, {}, str("id"), str("name")};
        pending.push_back(detail::tool_use_start(a.id, a.name));
        by_index[index] = accs.size();
        accs.push_back(std::move(a));
      } else if (kind == "thinking" || kind == "text") {
        by_index[index] = accs.size();
        accs.push_back({kind == "text" ? Accum::Kind::Text : Accum::Kind::Thinking, {}, {}, {}});
      } else {
        by_index.erase(index);
      }
    } else if (type == "content_block_delta") {
      std::size_t index = index_of(d);
      Accum* acc = nullptr;
      if (auto it = by_index.find(index); it != by_index.end()) acc = &accs[it->second];
      const Json* dt = path(d, {"delta", "type"});
      if (!dt || !dt->is_string()) return;
      const auto& kind = dt->get_ref<const std::string&>();
      if (kind == "text_delta") {
        const Json* t = path(d, {"delta", "text"});
        if (!t || !t->is_string()) return;
        if (acc && acc->kind == Accum::Kind::Text) acc->text += t->get_ref<const std::string&>();
        pending.push_back(detail::text_delta(t->get<std::string>()));
      } else if (kind == "input_json_delta") {
        const Json* t = path(d, {"delta", "partial_json"});
        if (!t || !t->is_string()) return;
        if (acc && acc->kind == Accum::Kind::ToolUse) acc->text += t->get_ref<const std::string&>();
        pending.push_back(detail::tool_input_delta(t->get<std::string>()));
      } else if (kind == "thinking_delta") {
        const Json* t = path(d, {"delta", "thinking"});
        if (t && t->is_string() && acc && acc->kind == Accum::Kind::Thinking)
          acc->text += t->get_ref<const std::string&>();
      }
    } else if (type == "content_block_stop") {
      auto it = by_index.find(index_of(d));
      if (it == by_index.end()) return;
      const Accum& acc = accs[it->second];
      if (acc.kind == Accum::Kind::ToolUse) {
        auto input = parse_input(acc.text);
        if (!input) {
          error = std::move(input.error());
          return;
        }
        pending.push_back(detail::tool_use_end(acc.id, acc.name, std::move(*input)));
      }
    }
  }
};

detail::AnthropicStreamReader::AnthropicStreamReader() : st_(std::make_unique<AnthropicStreamState>()) {}
detail::AnthropicStreamReader::~AnthropicStreamReader() = default;

void detail::AnthropicStreamReader::feed(std::string_view bytes) {
  auto& st = *st_;
  if (st.error) return;
  st.decoded.clear();
  st.decoder.feed(bytes, st.decoded);
  st.blocks.append(st.decoded);
  while (!st.error) {
    auto b = st.blocks.next();
    if (!b) break;
    st.handle(*b);
  }
  if (!st.error && st.blocks.overflowed()) st.error = detail::oversized_stream_error();
}

std::vector<llm::StreamEvent> detail::AnthropicStreamReader::take_events() { return std::exchange(st_->pending, {}); }

const std::optional<llm::LlmError>& detail::AnthropicStreamReader::error() const { return st_->error; }

std::expected<llm::CompletionResponse, llm::LlmError> detail::AnthropicStreamReader::finish() {
  auto& st = *st_;
  if (st.error) return std::unexpected(*st.error);
  if (st.events_read == 0) return std::unexpected(detail::empty_stream_error());
  llm::CompletionResponse resp;
  for (const auto& a : st.accs) {
    switch (a.kind) {
      case Accum::Kind::Text:
        resp.content.push_back(ContentBlock::Text{a.text, std::nullopt});
        break;
      case Accum::Kind::Thinking:
        resp.content.push_back(ContentBlock::Thinking{a.text});
        break;
      case Accum::Kind::ToolUse: {
        auto input = parse_input(a.text);
        if (!input) return std::unexpected(std::move(input.error()));
        resp.content.push_back(ContentBlock::ToolUse{a.id, a.name, *input, std::nullopt});
        resp.tool_calls.push_back({a.id, a.name, std::move(*input)});
        break;
      }
    }
  }
  resp.stop_reason = st.stop;
  resp.usage = st.usage;
  resp.vitals = audit::heuristic_vitals_from_content(resp.content, resp.tool_calls.size());
  st.pending.push_back(detail::content_complete(st.stop, st.usage));
  log_caching(st.usage, true);
  return resp;
}

boost::asio::awaitable<llm::LlmResult> AnthropicDriver::stream(const llm::CompletionRequest& request,
                                                               llm::StreamSender tx) {
  std::string body = build_request_text(request, true);
  auto opened = co_await send_with_retries(*this, client_, body, true);
  if (opened.error) co_return std::unexpected(std::move(*opened.error));

  detail::AnthropicStreamReader reader;
  co_return co_await detail::drain_stream(*opened.stream, reader, tx);
}

}  // namespace kestovan::runtime::drivers
