#include "support/fake_provider.hpp"

#include <string_view>
#include <utility>

#include "kestovan/base/utf8.hpp"

namespace kestovan::test {

using nlohmann::json;

namespace {

// Pieces of at most `n` code points each; never cuts inside a character, so every piece is
// valid UTF-8 for a JSON string.
std::vector<std::string> split_chars(std::string_view text, std::size_t n) {
  std::vector<std::string> out;
  if (n == 0) n = 1;
  while (!text.empty()) {
    std::string_view piece = base::utf8::take_chars(text, n);
    out.emplace_back(piece);
    text.remove_prefix(piece.size());
  }
  return out;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string openai_finish(const FakeAnswer& a) {
  if (!a.finish_reason.empty()) return a.finish_reason;
  return a.tool_calls.empty() ? "stop" : "tool_calls";
}
std::string anthropic_stop(const FakeAnswer& a) {
  if (!a.finish_reason.empty()) return a.finish_reason;
  return a.tool_calls.empty() ? "end_turn" : "tool_use";
}
std::string gemini_finish(const FakeAnswer& a) { return a.finish_reason.empty() ? "STOP" : a.finish_reason; }

json openai_usage(const FakeAnswer& a) {
  json u = {{"prompt_tokens", a.input_tokens},
            {"completion_tokens", a.output_tokens},
            {"total_tokens", a.input_tokens + a.output_tokens}};
  if (a.cost) u["cost"] = *a.cost;
  return u;
}

json anthropic_usage(const FakeAnswer& a, bool with_output) {
  json u = {{"input_tokens", a.input_tokens}};
  if (a.cache_creation_tokens) u["cache_creation_input_tokens"] = a.cache_creation_tokens;
  if (a.cache_read_tokens) u["cache_read_input_tokens"] = a.cache_read_tokens;
  u["output_tokens"] = with_output ? a.output_tokens : 1;
  return u;
}

json gemini_usage(const FakeAnswer& a) {
  return {{"promptTokenCount", a.input_tokens},
          {"candidatesTokenCount", a.output_tokens},
          {"totalTokenCount", a.input_tokens + a.output_tokens}};
}

std::string tool_id(const FakeToolCall& call, std::size_t i) {
  return call.id.empty() ? "call_fake_" + std::to_string(i) : call.id;
}

// --- OpenAI ----------------------------------------------------------------------------------

std::string openai_json(const FakeAnswer& a, const std::string& model) {
  json message = {{"role", "assistant"}};
  message["content"] = a.text.empty() && !a.tool_calls.empty() ? json(nullptr) : json(a.text);
  if (!a.thinking.empty()) message["reasoning_content"] = a.thinking;
  if (!a.tool_calls.empty()) {
    json calls = json::array();
    for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
      const auto& c = a.tool_calls[i];
      calls.push_back({{"id", tool_id(c, i)},
                       {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", dump(c.input)}}}});
    }
    message["tool_calls"] = calls;
  }
  json body = {{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"created", 1700000000},
               {"model", model},
               {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", openai_finish(a)}}})}};
  if (a.logprobs) body["choices"][0]["logprobs"] = *a.logprobs;
  if (a.include_usage) body["usage"] = openai_usage(a);
  return dump(body);
}

std::vector<std::string> openai_events(const FakeAnswer& a, const std::string& model) {
  std::vector<std::string> out;
  auto chunk = [&](json delta, json finish = nullptr) {
    json c = {
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion.chunk"},
        {"created", 1700000000},
        {"model", model},
        {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
    out.push_back("data: " + dump(c) + "\n\n");
  };
  chunk({{"role", "assistant"}, {"content", ""}});
  for (const auto& piece : split_chars(a.thinking, a.delta_chars)) chunk({{"reasoning_content", piece}});
  for (const auto& piece : split_chars(a.text, a.delta_chars)) chunk({{"content", piece}});
  for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
    const auto& c = a.tool_calls[i];
    chunk({{"tool_calls", json::array({{{"index", i},
                                        {"id", tool_id(c, i)},
                                        {"type", "function"},
                                        {"function", {{"name", c.name}, {"arguments", ""}}}}})}});
    for (const auto& piece : split_chars(dump(c.input), a.delta_chars))
      chunk({{"tool_calls", json::array({{{"index", i}, {"function", {{"arguments", piece}}}}})}});
  }
  chunk(json::object(), openai_finish(a));
  if (a.include_usage) {
    json u = {{"id", "chatcmpl-fake"},
              {"object", "chat.completion.chunk"},
              {"model", model},
              {"choices", json::array()},
              {"usage", openai_usage(a)}};
    out.push_back("data: " + dump(u) + "\n\n");
  }
  out.push_back("data: [DONE]\n\n");
  return out;
}

// --- Anthropic -------------------------------------------------------------------------------

std::string anthropic_json(const FakeAnswer& a, const std::string& model) {
  json content = json::array();
  for (const auto& b : a.extra_anthropic_blocks) content.push_back(b);
  if (!a.thinking.empty())
    content.push_back({{"type", "thinking"}, {"thinking", a.thinking}, {"signature", "sig-fake"}});
  if (!a.text.empty()) content.push_back({{"type", "text"}, {"text", a.text}});
  for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
    const auto& c = a.tool_calls[i];
    content.push_back({{"type", "tool_use"}, {"id", tool_id(c, i)}, {"name", c.name}, {"input", c.input}});
  }
  json body = {{"id", "msg_fake"},         {"type", "message"},
               {"role", "assistant"},      {"model", model},
               {"content", content},       {"stop_reason", anthropic_stop(a)},
               {"stop_sequence", nullptr}, {"usage", anthropic_usage(a, true)}};
  return dump(body);
}

std::vector<std::string> anthropic_events(const FakeAnswer& a, const std::string& model) {
  std::vector<std::string> out;
  auto event = [&](const std::string& type, const json& data) {
    out.push_back("event: " + type + "\ndata: " + dump(data) + "\n\n");
  };
  event("message_start", {{"type", "message_start"},
                          {"message",
                           {{"id", "msg_fake"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"content", json::array()},
                            {"model", model},
                            {"stop_reason", nullptr},
                            {"stop_sequence", nullptr},
                            {"usage", anthropic_usage(a, false)}}}});
  event("ping", {{"type", "ping"}});
  int index = 0;
  auto stop = [&] { event("content_block_stop", {{"type", "content_block_stop"}, {"index", index++}}); };
  for (const auto& b : a.extra_anthropic_blocks) {
    event("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", b}});
    stop();
  }
  if (!a.thinking.empty()) {
    event("content_block_start", {{"type", "content_block_start"},
                                  {"index", index},
                                  {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
    for (const auto& piece : split_chars(a.thinking, a.delta_chars))
      event("content_block_delta", {{"type", "content_block_delta"},
                                    {"index", index},
                                    {"delta", {{"type", "thinking_delta"}, {"thinking", piece}}}});
    event("content_block_delta", {{"type", "content_block_delta"},
                                  {"index", index},
                                  {"delta", {{"type", "signature_delta"}, {"signature", "sig-fake"}}}});
    stop();
  }
  if (!a.text.empty()) {
    event("content_block_start",
          {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (const auto& piece : split_chars(a.text, a.delta_chars))
      event("content_block_delta",
            {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    stop();
  }
  for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
    const auto& c = a.tool_calls[i];
    event("content_block_start",
          {{"type", "content_block_start"},
           {"index", index},
           {"content_block",
            {{"type", "tool_use"}, {"id", tool_id(c, i)}, {"name", c.name}, {"input", json::object()}}}});
    for (const auto& piece : split_chars(dump(c.input), a.delta_chars))
      event("content_block_delta", {{"type", "content_block_delta"},
                                    {"index", index},
                                    {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
    stop();
  }
  event("message_delta", {{"type", "message_delta"},
                          {"delta", {{"stop_reason", anthropic_stop(a)}, {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", a.output_tokens}}}});
  event("message_stop", {{"type", "message_stop"}});
  return out;
}

// --- Gemini ----------------------------------------------------------------------------------

json gemini_parts(const FakeAnswer& a) {
  json parts = json::array();
  if (!a.thinking.empty()) parts.push_back({{"text", a.thinking}, {"thought", true}});
  if (!a.text.empty()) {
    json p = {{"text", a.text}};
    if (a.thought_signature) p["thoughtSignature"] = *a.thought_signature;
    parts.push_back(p);
  }
  for (const auto& c : a.tool_calls) parts.push_back({{"functionCall", {{"name", c.name}, {"args", c.input}}}});
  return parts;
}

std::string gemini_json(const FakeAnswer& a, const std::string& model) {
  json cand = {
      {"content", {{"role", "model"}, {"parts", gemini_parts(a)}}}, {"finishReason", gemini_finish(a)}, {"index", 0}};
  json body = {{"candidates", json::array({cand})}, {"modelVersion", model}};
  if (a.include_usage) body["usageMetadata"] = gemini_usage(a);
  return dump(body);
}

std::vector<std::string> gemini_events(const FakeAnswer& a, const std::string& model) {
  std::vector<std::string> out;
  auto event = [&](json parts, bool last) {
    json cand = {{"content", {{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}};
    if (last) cand["finishReason"] = gemini_finish(a);
    json body = {{"candidates", json::array({cand})}, {"modelVersion", model}};
    if (a.include_usage) body["usageMetadata"] = gemini_usage(a);
    // Gemini ends its events with CRLF pairs.
    out.push_back("data: " + dump(body) + "\r\n\r\n");
  };
  for (const auto& piece : split_chars(a.thinking, a.delta_chars))
    event(json::array({{{"text", piece}, {"thought", true}}}), false);
  auto pieces = split_chars(a.text, a.delta_chars);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    json p = {{"text", pieces[i]}};
    if (i + 1 == pieces.size() && a.thought_signature) p["thoughtSignature"] = *a.thought_signature;
    event(json::array({p}), false);
  }
  for (const auto& c : a.tool_calls)
    event(json::array({{{"functionCall", {{"name", c.name}, {"args", c.input}}}}}), false);
  event(json::array({{{"text", ""}}}), true);
  return out;
}

std::string default_error_body(const std::string& path, unsigned status) {
  std::string msg = status == 429                    ? "Rate limit exceeded, please slow down"
                    : status == 529 || status == 503 ? "The model is overloaded"
                    : status == 401                  ? "Invalid API key provided"
                    : status == 404                  ? "The model does not exist"
                                                     : "Fake provider error " + std::to_string(status);
  if (path.ends_with("/messages")) {
    std::string type = status == 429   ? "rate_limit_error"
                       : status == 529 ? "overloaded_error"
                       : status == 401 ? "authentication_error"
                       : status == 404 ? "not_found_error"
                                       : "api_error";
    return anthropic_error_body(type, msg);
  }
  if (path.find(":generateContent") != std::string::npos || path.find(":streamGenerateContent") != std::string::npos) {
    std::string st = status == 429   ? "RESOURCE_EXHAUSTED"
                     : status == 503 ? "UNAVAILABLE"
                     : status == 401 ? "UNAUTHENTICATED"
                     : status == 404 ? "NOT_FOUND"
                                     : "INTERNAL";
    return gemini_error_body(static_cast<int>(status), msg, st);
  }
  return openai_error_body(msg, status == 429 ? "rate_limit_exceeded" : "invalid_request_error");
}

}  // namespace

// --- FakeReply -------------------------------------------------------------------------------

FakeReply FakeReply::text(std::string text) {
  FakeReply r;
  r.answer.text = std::move(text);
  return r;
}

FakeReply FakeReply::with(FakeAnswer answer) {
  FakeReply r;
  r.answer = std::move(answer);
  return r;
}

FakeReply FakeReply::tool_call(std::string name, nlohmann::json input, std::string id) {
  FakeReply r;
  r.answer.tool_calls.push_back({std::move(id), std::move(name), std::move(input)});
  return r;
}

FakeReply FakeReply::error(unsigned status, std::string body, HeaderList headers) {
  FakeReply r;
  r.kind = Kind::Error;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

FakeReply FakeReply::rate_limited(unsigned status, unsigned retry_after_secs) {
  return error(status, {}, {{"Retry-After", std::to_string(retry_after_secs)}});
}

FakeReply FakeReply::html_outage(unsigned status) {
  FakeReply r = error(status,
                      "<!DOCTYPE html>\n<html><head><title>" + std::to_string(status) +
                          ": Bad gateway</title></head><body><h1>Error " + std::to_string(status) +
                          "</h1><p>cloudflare</p></body></html>\n",
                      {{"Content-Type", "text/html; charset=UTF-8"}});
  return r;
}

FakeReply FakeReply::raw_response(ScriptedResponse response) {
  FakeReply r;
  r.kind = Kind::Raw;
  r.raw = std::move(response);
  return r;
}

// --- encoders --------------------------------------------------------------------------------

std::string encode_json(WireFormat format, const FakeAnswer& answer, const std::string& model) {
  switch (format) {
    case WireFormat::OpenAI:
      return openai_json(answer, model);
    case WireFormat::Anthropic:
      return anthropic_json(answer, model);
    case WireFormat::Gemini:
      return gemini_json(answer, model);
  }
  return {};
}

std::vector<std::string> encode_sse_events(WireFormat format, const FakeAnswer& answer, const std::string& model) {
  switch (format) {
    case WireFormat::OpenAI:
      return openai_events(answer, model);
    case WireFormat::Anthropic:
      return anthropic_events(answer, model);
    case WireFormat::Gemini:
      return gemini_events(answer, model);
  }
  return {};
}

std::string encode_sse(WireFormat format, const FakeAnswer& answer, const std::string& model) {
  std::string out;
  for (const auto& e : encode_sse_events(format, answer, model)) out += e;
  return out;
}

std::string openai_error_body(const std::string& message, const std::string& type, const std::string& code) {
  json err = {{"message", message}, {"type", type}, {"param", nullptr}};
  err["code"] = code.empty() ? json(nullptr) : json(code);
  return dump(json{{"error", err}});
}

std::string anthropic_error_body(const std::string& type, const std::string& message) {
  return dump(json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

std::string gemini_error_body(int code, const std::string& message, const std::string& status) {
  return dump(json{{"error", {{"code", code}, {"message", message}, {"status", status}}}});
}

ScriptedResponse copilot_token_response(const std::string& token, std::optional<std::int64_t> expires_at) {
  json body = {{"token", token}, {"refresh_in", 1500}};
  if (expires_at) body["expires_at"] = *expires_at;
  return ScriptedResponse::json(200, dump(body));
}

json top_level_scalars(std::string_view t) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  };
  // Each step starts on the token's first character and ends past its last; false when the
  // text ends first. A quote ends a string unless an odd run of backslashes comes before it.
  auto step_string = [&] {
    for (std::size_t from = i + 1;;) {
      const auto at = t.find('"', from);
      if (at == std::string_view::npos) return false;
      std::size_t run = 0;
      while (t[at - 1 - run] == '\\') ++run;
      from = at + 1;
      if (run % 2 == 0) {
        i = from;
        return true;
      }
    }
  };
  auto step_container = [&] {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        if (!step_string()) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  };
  space();
  if (i >= t.size() || t[i] != '{') return nullptr;
  ++i;
  json out = json::object();
  // At the closing brace: the object, when nothing but space follows it.
  auto close = [&] {
    ++i;
    space();
    return i == t.size() ? std::move(out) : json(nullptr);
  };
  space();
  if (i < t.size() && t[i] == '}') return close();
  for (;;) {
    space();
    const std::size_t key_at = i;
    if (i >= t.size() || t[i] != '"' || !step_string()) return nullptr;
    json key = json::parse(t.substr(key_at, i - key_at), nullptr, false);
    space();
    if (i >= t.size() || t[i] != ':') return nullptr;
    ++i;
    space();
    if (i >= t.size()) return nullptr;
    const std::size_t value_at = i;
    if (t[i] == '{' || t[i] == '[') {
      if (!step_container()) return nullptr;
    } else {
      if (t[i] == '"') {
        if (!step_string()) return nullptr;
      } else {
        while (i < t.size() && std::string_view(",} \t\r\n").find(t[i]) == std::string_view::npos) ++i;
      }
      json value = json::parse(t.substr(value_at, i - value_at), nullptr, false);
      if (!key.is_string() || value.is_discarded()) return nullptr;
      out[key.get<std::string>()] = std::move(value);
    }
    space();
    if (i < t.size() && t[i] == ',') {
      ++i;
      continue;
    }
    if (i >= t.size() || t[i] != '}') return nullptr;
    return close();
  }
}

// --- FakeProvider ----------------------------------------------------------------------------

FakeProvider::FakeProvider() {
  server_.set_fallback([this](const RecordedRequest& req) { return dispatch(req); });
}

void FakeProvider::push(FakeReply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

std::size_t FakeProvider::pending() const {
  std::lock_guard lock(mu_);
  return script_.size();
}

void FakeProvider::push_copilot_exchange(ScriptedResponse response) {
  std::lock_guard lock(mu_);
  copilot_.push_back(std::move(response));
}

static bool is_model_path(const std::string& path) {
  return path.ends_with("/chat/completions") || path.ends_with("/messages") ||
         path.find(":generateContent") != std::string::npos || path.find(":streamGenerateContent") != std::string::npos;
}

std::vector<RecordedRequest> FakeProvider::model_calls() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (is_model_path(r.path)) out.push_back(r);
  return out;
}

nlohmann::json FakeProvider::body(std::size_t i) const {
  auto calls = model_calls();
  if (i >= calls.size()) return nullptr;
  return json::parse(calls[i].body, nullptr, false);
}

ScriptedResponse FakeProvider::dispatch(const RecordedRequest& req) {
  if (req.path == "/copilot_internal/v2/token") {
    std::lock_guard lock(mu_);
    if (copilot_.empty()) return ScriptedResponse::json(404, R"({"message":"Not Found"})");
    if (copilot_.size() > 1) {
      auto r = std::move(copilot_.front());
      copilot_.pop_front();
      return r;
    }
    return copilot_.front();
  }
  if (!is_model_path(req.path)) return ScriptedResponse::text(404, "fake provider: unknown path " + req.path);

  FakeReply reply;
  {
    std::lock_guard lock(mu_);
    if (script_.empty())
      return ScriptedResponse::json(500, openai_error_body("fake provider: script exhausted", "server_error"));
    reply = std::move(script_.front());
    script_.pop_front();
  }

  ScriptedResponse out;
  if (reply.kind == FakeReply::Kind::Raw) {
    out = std::move(reply.raw);
  } else if (reply.kind == FakeReply::Kind::Error) {
    bool has_type = false;
    for (auto& [k, v] : reply.headers)
      if (k == "Content-Type") has_type = true;
    out.status = reply.status;
    out.headers = reply.headers;
    if (!has_type) out.headers.emplace_back("Content-Type", "application/json");
    out.body = reply.body.empty() ? default_error_body(req.path, reply.status) : reply.body;
  } else {
    WireFormat format = req.path.ends_with("/chat/completions") ? WireFormat::OpenAI
                        : req.path.ends_with("/messages")       ? WireFormat::Anthropic
                                                                : WireFormat::Gemini;
    json body = top_level_scalars(req.body);
    std::string model = "fake-model";
    bool streaming = false;
    if (format == WireFormat::Gemini) {
      streaming = req.path.find(":streamGenerateContent") != std::string::npos;
    } else if (body.is_object()) {
      if (auto it = body.find("model"); it != body.end() && it->is_string()) model = it->get<std::string>();
      if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) streaming = it->get<bool>();
    }
    if (streaming) {
      auto events = encode_sse_events(format, reply.answer, model);
      if (reply.chunk_bytes > 0 || reply.cut_after_bytes) {
        std::string all;
        for (auto& e : events) all += e;
        if (reply.cut_after_bytes && *reply.cut_after_bytes < all.size()) all.resize(*reply.cut_after_bytes);
        events = ScriptedResponse::split_bytes(all, reply.chunk_bytes > 0 ? reply.chunk_bytes : all.size());
      }
      out = ScriptedResponse::sse(std::move(events));
      out.cut_off = reply.cut_after_bytes.has_value();
    } else {
      out = ScriptedResponse::json(200, encode_json(format, reply.answer, model));
    }
  }
  out.delay_before_head = reply.delay;
  out.hold = reply.hold;
  if (reply.delay_between_chunks.count() > 0) out.delay_between_chunks = reply.delay_between_chunks;
  return out;
}

}  // namespace kestovan::test
