#include "kestovan/runtime/drivers/openai.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/driver_common.hpp"
#include "drivers/openai_wire.hpp"
#include "drivers/prepared_tools.hpp"
#include "drivers/retry_wait.hpp"
#include "drivers/stream_text.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/audit/vitals_classifier.hpp"
#include "kestovan/runtime/context/stream_filters.hpp"
#include "kestovan/runtime/drivers/retry.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::drivers {

using detail::Json;
using detail::OJson;
using types::ContentBlock;
using types::Role;
using types::StopReason;

namespace {

constexpr std::string_view kAzureApiVersion = "2024-10-21";

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Keys of the request body in wire order; edits between attempts keep this order.
constexpr std::string_view kBodyOrder[] = {"model",          "messages", "max_tokens",  "max_completion_tokens",
                                           "temperature",    "tools",    "tool_choice", "stream",
                                           "stream_options", "thinking", "logprobs",    "top_logprobs"};

// Texts of the long all-text messages sent before (the system prompt above all, and a long
// history), so the next request carrying the same message copies its text rather than
// escaping it again. Messages whose members are all strings are written the same whenever
// they are equal; anything else is always written afresh. A message is looked up by a print
// of its members (their lengths and the bytes at each end) and taken only when every member
// equals the kept one: no key text is built and no whole text hashed, each of which would cost
// a pass over the message for every request. Only the few most recent entries with the same
// print are compared, so texts that differ only inside (a clock in the prompt) cost a bounded
// number of compares and then simply miss.
class MessageTextMemo {
 public:
  static constexpr std::size_t kMinBytes = 4096;
  // A handful of long messages at a time; the least recently used go first.
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;
  // Entries with a matching print compared at most per lookup.
  static constexpr std::size_t kMaxCompares = 4;

  // Shared with the memo, so a hit hands out the kept text without copying it.
  std::shared_ptr<const std::string> text_of(const OJson& message) {
    const std::size_t size = plain_text_size(message);
    const auto write = [&] { return base::compact_json(message); };
    if (size < kMinBytes) return std::make_shared<const std::string>(write());
    MemberViews views;
    views.reserve(message.size());
    for (auto it = message.begin(); it != message.end(); ++it)
      views.emplace_back(it.key(), it.value().get_ref<const std::string&>());
    return kept_or_written(views, size, write);
  }
  // The text of the message {"role":"system","content":`content`}, without the message
  // having been built (which copies the prompt) unless it has to be written.
  std::shared_ptr<const std::string> system_text_of(const std::string& content) {
    const auto write = [&] { return base::compact_json(OJson{{"role", "system"}, {"content", content}}); };
    const std::size_t size = std::string_view("system").size() + content.size();
    if (size < kMinBytes) return std::make_shared<const std::string>(write());
    const MemberViews views{{"role", "system"}, {"content", content}};
    return kept_or_written(views, size, write);
  }

 private:
  using MemberViews = std::vector<std::pair<std::string_view, std::string_view>>;
  using Members = std::vector<std::pair<std::string, std::string>>;
  struct Entry {
    std::size_t print;
    Members members;  // names and texts in order
    std::shared_ptr<const std::string> text;
    std::size_t weight;
  };

  template <class Write>
  std::shared_ptr<const std::string> kept_or_written(const MemberViews& members, std::size_t size,
                                                     const Write& write) {
    const std::size_t print = members_print(members);
    {
      std::lock_guard lock(mutex_);
      std::size_t compared = 0;
      for (auto it = entries_.begin(); it != entries_.end() && compared < kMaxCompares; ++it) {
        if (it->print != print) continue;
        ++compared;
        if (!same_members(it->members, members)) continue;
        entries_.splice(entries_.begin(), entries_, it);
        return it->text;
      }
    }
    auto text = std::make_shared<const std::string>(write());
    Entry entry{print, {}, text, size + text->size()};
    entry.members.reserve(members.size());
    for (const auto& [name, value] : members) entry.members.emplace_back(name, value);
    std::lock_guard lock(mutex_);
    bytes_ += entry.weight;
    entries_.push_front(std::move(entry));
    while (entries_.size() > 1 && (entries_.size() > kMaxEntries || bytes_ > kMaxBytes)) {
      bytes_ -= entries_.back().weight;
      entries_.pop_back();
    }
    return text;
  }

  // The members' text bytes of an object whose members are all strings; 0 for any other value.
  static std::size_t plain_text_size(const OJson& message) {
    if (!message.is_object()) return 0;
    std::size_t n = 0;
    for (auto it = message.begin(); it != message.end(); ++it) {
      if (!it.value().is_string()) return 0;
      n += it.value().get_ref<const std::string&>().size();
    }
    return n;
  }
  // Each member's name, its text's length and the text's first and last bytes.
  static std::size_t members_print(const MemberViews& members) {
    constexpr std::size_t kEnd = 32;
    std::size_t h = members.size();
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    for (const auto& [name, text] : members) {
      mix(std::hash<std::string_view>{}(name));
      mix(text.size());
      mix(std::hash<std::string_view>{}(text.substr(0, kEnd)));
      mix(std::hash<std::string_view>{}(text.substr(text.size() - std::min(text.size(), kEnd))));
    }
    return h;
  }
  static bool same_members(const Members& kept, const MemberViews& members) {
    if (kept.size() != members.size()) return false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].first != members[i].first || kept[i].second != members[i].second) return false;
    }
    return true;
  }

  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::size_t bytes_ = 0;
};

MessageTextMemo& message_text_memo() {
  static MessageTextMemo memo;
  return memo;
}

// The body's text with its keys in wire order, "tools" written from the prepared text and the
// messages' long plain texts from the memo; `system`, when given, is the content of a system
// message that goes before the body's messages. Every part is made first, so the body (a
// hundred kilobytes with the default tool table) is allocated once and each part copied once.
std::string wire_text(const OJson& body, const std::string* tools, const std::string* system) {
  constexpr std::size_t kKeys = std::size(kBodyOrder);
  std::array<OJson::const_iterator, kKeys> found;
  std::array<std::string, kKeys> parts;
  std::vector<std::shared_ptr<const std::string>> messages;  // each message's text, when an array
  std::size_t total = 2;
  for (std::size_t i = 0; i < kKeys; ++i) {
    const std::string_view key = kBodyOrder[i];
    found[i] = body.find(std::string(key));
    if (found[i] == body.end()) continue;
    total += key.size() + 4;
    if (key == "tools" && tools) {
      total += tools->size();
    } else if (key == "messages" && found[i]->is_array()) {
      messages.reserve(found[i]->size() + 1);
      total += 2;
      if (system) {
        messages.push_back(message_text_memo().system_text_of(*system));
        total += messages.back()->size() + 1;
      }
      for (const auto& m : *found[i]) {
        messages.push_back(message_text_memo().text_of(m));
        total += messages.back()->size() + 1;
      }
    } else {
      parts[i] = base::compact_json(*found[i]);
      total += parts[i].size();
    }
  }
  std::string out;
  out.reserve(total);
  out += '{';
  for (std::size_t i = 0; i < kKeys; ++i) {
    if (found[i] == body.end()) continue;
    const std::string_view key = kBodyOrder[i];
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    if (key == "tools" && tools) {
      out += *tools;
    } else if (key == "messages" && found[i]->is_array()) {
      out += '[';
      for (std::size_t m = 0; m < messages.size(); ++m) {
        if (m > 0) out += ',';
        out += *messages[m];
      }
      out += ']';
    } else {
      out += parts[i];
    }
  }
  out += '}';
  return out;
}

StopReason stop_from_finish(const std::optional<std::string>& finish, bool has_tool_calls) {
  if (finish) {
    if (*finish == "stop") return StopReason::EndTurn;
    if (*finish == "tool_calls") return StopReason::ToolUse;
    if (*finish == "length") return StopReason::MaxTokens;
  }
  return has_tool_calls ? StopReason::ToolUse : StopReason::EndTurn;
}

// Arguments that are not JSON read as no arguments; arguments nested past the bound fail the call.
std::expected<Json, llm::LlmError> parse_arguments(std::string_view text) {
  if (auto deep = detail::check_json_depth(text, "tool call arguments")) return std::unexpected(std::move(*deep));
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return Json::object();
  return v;
}

// ---- typed reading of the non-streaming answer -------------------------------------------

struct Reader {
  std::optional<std::string> error;
  void fail(std::string m) {
    if (!error) error = std::move(m);
  }
  const Json* get(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }
  const Json* require(const Json& obj, const char* key) {
    const Json* v = get(obj, key);
    if (!v) fail(std::string("missing field `") + key + "`");
    return v;
  }
  std::optional<std::string> opt_string(const Json& obj, const char* key) {
    const Json* v = get(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      fail(detail::invalid_type(*v, "a string"));
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  std::string req_string(const Json& obj, const char* key) {
    const Json* v = require(obj, key);
    if (!v) return {};
    if (!v->is_string()) {
      fail(detail::invalid_type(*v, "a string"));
      return {};
    }
    return v->get<std::string>();
  }
  std::uint64_t req_u64(const Json& obj, const char* key) {
    const Json* v = require(obj, key);
    if (!v) return 0;
    if (!detail::is_u64(*v)) {
      fail(detail::invalid_type(*v, "u64"));
      return 0;
    }
    return v->get<std::uint64_t>();
  }
};

}  // namespace

// ---- construction ---------------------------------------------------------------------------

OpenAIDriver::OpenAIDriver(std::string api_key, std::string base_url, base::HttpClient client)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(detail::with_driver_timeouts(client)) {}

OpenAIDriver OpenAIDriver::with_extra_headers(HeaderList headers) const {
  OpenAIDriver d = *this;
  d.extra_headers_ = std::move(headers);
  return d;
}

OpenAIDriver OpenAIDriver::with_azure(bool azure) const {
  OpenAIDriver d = *this;
  d.azure_ = azure;
  return d;
}

base::HttpClient default_openai_http_client() { return detail::make_driver_client("duskwell/0.3.48"); }

// ---- quirks ---------------------------------------------------------------------------------

bool detail::needs_reasoning_content(std::string_view base_url, std::string_view model) {
  std::string m = base::utf8::to_lower(model);
  return contains(base_url, "moonshot") || contains(m, "kimi") || contains(m, "reasoner");
}

bool detail::uses_completion_tokens(std::string_view model) {
  std::string m = base::utf8::to_lower(model);
  for (std::string_view p : {"gpt-5", "gpt5", "o1", "o3", "o4"})
    if (m.starts_with(p)) return true;
  return false;
}

bool detail::rejects_temperature(std::string_view model) {
  std::string m = base::utf8::to_lower(model);
  for (std::string_view p : {"o1", "o3", "o4", "gpt-5-mini", "gpt-5-nano", "gpt5-mini", "gpt5-nano"})
    if (m.starts_with(p)) return true;
  return contains(m, "deepseek-r1") || contains(m, "reasoner") || contains(m, "-reasoning");
}

// ---- body -----------------------------------------------------------------------------------

void detail::append_oai_user_blocks(OJson& messages, const std::vector<ContentBlock>& blocks) {
  OJson parts = OJson::array();
  bool saw_result = false;
  bool any_image = false;
  for (const auto& block : blocks) {
    if (auto* t = block.get_if<ContentBlock::Text>()) {
      parts.push_back({{"type", "text"}, {"text", t->text}});
    } else if (auto* img = block.get_if<ContentBlock::Image>()) {
      any_image = true;
      parts.push_back(
          {{"type", "image_url"}, {"image_url", {{"url", "data:" + img->media_type + ";base64," + img->data}}}});
    } else if (auto* r = block.get_if<ContentBlock::ToolResult>()) {
      saw_result = true;
      OJson msg = OJson::object();
      msg["role"] = "tool";
      msg["content"] = r->content.empty() ? std::string("(empty)") : r->content;
      msg["tool_call_id"] = r->tool_use_id;
      messages.push_back(std::move(msg));
    }
  }
  if (saw_result || parts.empty()) return;
  OJson msg = OJson::object();
  msg["role"] = "user";
  if (!any_image) {
    std::string text;
    for (const auto& p : parts) {
      if (!text.empty()) text += "\n";
      text += p["text"].get<std::string>();
    }
    msg["content"] = std::move(text);
  } else {
    msg["content"] = std::move(parts);
  }
  messages.push_back(std::move(msg));
}

OJson OpenAIDriver::build_request_body(const llm::CompletionRequest& request, bool streaming) const {
  std::shared_ptr<const std::string> tools;
  OJson body = build_request_parts(request, streaming, tools);
  if (tools) body["tools"] = OJson::parse(*tools);
  return body;
}

OJson OpenAIDriver::build_request_parts(const llm::CompletionRequest& request, bool streaming,
                                        std::shared_ptr<const std::string>& tools_text,
                                        const std::string** system_apart) const {
  tools_text.reset();
  const bool reasoning = detail::needs_reasoning_content(base_url_, request.model);
  OJson messages = OJson::array();
  if (system_apart) {
    *system_apart = request.system ? &*request.system : nullptr;
  } else if (request.system) {
    messages.push_back({{"role", "system"}, {"content", *request.system}});
  }
  for (const auto& m : request.messages) {
    const auto* text = m.content.text();
    const auto* blocks = m.content.blocks();
    switch (m.role) {
      case Role::System:
        if (text && !request.system) messages.push_back({{"role", "system"}, {"content", *text}});
        break;
      case Role::User:
        if (text) {
          messages.push_back({{"role", "user"}, {"content", *text}});
        } else {
          detail::append_oai_user_blocks(messages, *blocks);
        }
        break;
      case Role::Assistant: {
        if (text) {
          messages.push_back({{"role", "assistant"}, {"content", *text}});
          break;
        }
        std::string joined;
        bool had_text = false;
        OJson calls = OJson::array();
        std::optional<std::string> last_thinking;
        for (const auto& block : *blocks) {
          if (auto* t = block.get_if<ContentBlock::Text>()) {
            had_text = true;
            joined += t->text;
          } else if (auto* u = block.get_if<ContentBlock::ToolUse>()) {
            std::string args;
            try {
              args = base::compact_json(u->input);
            } catch (const nlohmann::json::exception&) {
              args.clear();
            }
            calls.push_back(
                {{"id", u->id}, {"type", "function"}, {"function", {{"name", u->name}, {"arguments", args}}}});
          } else if (auto* th = block.get_if<ContentBlock::Thinking>()) {
            last_thinking = th->thinking;
          }
        }
        OJson msg = OJson::object();
        msg["role"] = "assistant";
        if (had_text) {
          msg["content"] = joined;
        } else if (!calls.empty()) {
          msg["content"] = "";
        }
        if (!calls.empty()) msg["tool_calls"] = std::move(calls);
        if (reasoning) msg["reasoning_content"] = last_thinking.value_or("");
        messages.push_back(std::move(msg));
        break;
      }
    }
  }

  OJson body = OJson::object();
  // Room for every key up front: a key added past the vector's capacity copies the members
  // already there (their keys are const, so they cannot move), messages and system prompt included.
  body.get_ref<OJson::object_t&>().reserve(12);
  body["model"] = request.model;
  body["messages"] = std::move(messages);
  if (detail::uses_completion_tokens(request.model)) {
    body["max_completion_tokens"] = request.max_tokens;
  } else {
    body["max_tokens"] = request.max_tokens;
  }
  if (reasoning) {
    body["temperature"] = detail::f32_json(0.6f);
  } else if (!detail::rejects_temperature(request.model)) {
    body["temperature"] = detail::f32_json(request.temperature);
  }
  if (!request.tools.empty()) {
    tools_text = detail::prepared_tools(detail::ToolWire::OpenAI, request.tools);
    body["tools"] = nullptr;
    body["tool_choice"] = "auto";
  }
  if (streaming) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  if (reasoning) body["thinking"] = {{"type", "disabled"}};
  if (!streaming) {
    body["logprobs"] = true;
    body["top_logprobs"] = 5;
  }
  return body;
}

std::string OpenAIDriver::chat_url(std::string_view model) const {
  if (azure_) {
    std::string_view base = base_url_;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + "/" + std::string(model) +
           "/chat/completions?api-version=" + std::string(kAzureApiVersion);
  }
  return base_url_ + "/chat/completions";
}

std::vector<base::HttpHeader> OpenAIDriver::request_headers() const {
  std::vector<base::HttpHeader> h;
  h.push_back({"content-type", "application/json", false});
  if (!api_key_.empty()) {
    if (azure_) {
      h.push_back({"api-key", api_key_, true});
    } else {
      h.push_back({"authorization", "Bearer " + api_key_, true});
    }
  }
  for (const auto& [name, value] : extra_headers_) h.push_back({name, value, false});
  return h;
}

// ---- text helpers ---------------------------------------------------------------------------

std::pair<std::string, std::optional<std::string>> detail::extract_think_tags(std::string_view text) {
  constexpr std::string_view kOpen = "<think>", kClose = "</think>";
  std::string current(text);
  std::vector<std::string> parts;
  for (;;) {
    auto open = current.find(kOpen);
    if (open == std::string::npos) break;
    auto close = current.find(kClose);
    if (close == std::string::npos) {
      auto inner = base::ascii_trim(std::string_view(current).substr(open + kOpen.size()));
      if (!inner.empty()) parts.emplace_back(inner);
      current.resize(open);
      break;
    }
    if (close < open + kOpen.size()) break;
    auto inner = base::ascii_trim(std::string_view(current).substr(open + kOpen.size(), close - open - kOpen.size()));
    if (!inner.empty()) parts.emplace_back(inner);
    current = current.substr(0, open) + current.substr(close + kClose.size());
  }
  std::optional<std::string> thinking;
  if (!parts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) joined += "\n\n";
      joined += parts[i];
    }
    thinking = std::move(joined);
  }
  return {std::string(base::ascii_trim(current)), std::move(thinking)};
}

std::string detail::extract_thinking_summary(std::string_view reasoning) {
  constexpr std::string_view kNotice =
      "[The model produced reasoning but no final answer. Try rephrasing your question.]";
  auto t = base::ascii_trim(reasoning);
  if (t.empty()) return std::string(kNotice);
  std::string_view last;
  std::size_t pos = 0;
  for (;;) {
    auto next = t.find("\n\n", pos);
    auto piece = base::ascii_trim(t.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (!piece.empty()) last = piece;
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  if (last.empty()) return std::string(kNotice);
  return std::string(base::utf8::truncate_start(last, 2000));
}

std::optional<std::uint32_t> detail::extract_max_tokens_limit(std::string_view body) {
  constexpr std::string_view kMarkers[] = {"less than or equal to `", "must be <= `",
                                           "maximum value for `max_tokens` is `"};
  for (auto marker : kMarkers) {
    auto at = body.find(marker);
    if (at == std::string_view::npos) continue;
    auto rest = body.substr(at + marker.size());
    auto end = rest.find('`');
    if (end == std::string_view::npos) end = rest.find('"');
    auto num = base::ascii_trim(rest.substr(0, end));
    if (!num.empty() && num.front() == '+') num.remove_prefix(1);
    if (num.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : num) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xFFFFFFFFull) {
        overflow = true;
        break;
      }
    }
    if (!overflow) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

std::optional<llm::CompletionResponse> detail::parse_groq_failed_tool_call(std::string_view body) {
  if (base::json_text_too_deep(body)) return std::nullopt;
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  const Json* gen = nullptr;
  try {
    gen = &parsed.at(Json::json_pointer("/error/failed_generation"));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!gen->is_string()) return std::nullopt;
  const std::string& text = gen->get_ref<const std::string&>();
  constexpr std::string_view kOpen = "<function=", kClose = "</function>";
  std::vector<types::ToolCall> calls;
  std::size_t pos = 0;
  for (;;) {
    auto open = text.find(kOpen, pos);
    if (open == std::string::npos) break;
    auto start = open + kOpen.size();
    auto close = text.find(kClose, start);
    if (close == std::string::npos) return std::nullopt;
    std::string_view inner(text.data() + start, close - start);
    if (!inner.empty() && inner.back() == '>') inner.remove_suffix(1);
    std::string name;
    std::string_view args = "{}";
    auto brace = inner.find('{');
    if (brace != std::string_view::npos) {
      name = std::string(base::ascii_trim(inner.substr(0, brace)));
      args = inner.substr(brace);
    } else {
      name = std::string(base::ascii_trim(inner));
    }
    auto input = parse_arguments(args);
    if (!input) return std::nullopt;
    calls.push_back({"groq_recovered_" + std::to_string(calls.size()), std::move(name), std::move(*input)});
    pos = close + kClose.size();
  }
  llm::CompletionResponse resp;
  if (!calls.empty()) {
    resp.tool_calls = std::move(calls);
    resp.stop_reason = StopReason::ToolUse;
    return resp;
  }
  if (base::ascii_trim(text).empty()) return std::nullopt;
  log()->warn("Recovering plain text from Groq failed_generation (no tool calls)");
  resp.content.push_back(ContentBlock::Text{text, std::nullopt});
  resp.stop_reason = StopReason::EndTurn;
  return resp;
}

// ---- the attempt loop -----------------------------------------------------------------------

namespace {

struct AttemptResult {
  std::optional<base::HttpStream> stream;            // a 2xx answer whose body is still to be read
  std::optional<llm::CompletionResponse> recovered;  // Groq recovery: the call's result
  std::optional<llm::LlmError> error;
};

bool has_key(const OJson& body, const char* key) { return body.contains(key); }

}  // namespace

namespace {

// `system`, when given, is the system prompt kept out of `body` (see build_request_parts); it
// is the caller's request's own and outlives the attempts.
boost::asio::awaitable<AttemptResult> run_attempts(const OpenAIDriver& driver, const base::HttpClient& client,
                                                   const std::string& model, OJson body,
                                                   std::shared_ptr<const std::string> tools, const std::string* system,
                                                   bool streaming) {
  const char* sfx = streaming ? " (stream)" : "";
  for (std::uint32_t attempt = 0; attempt <= kMaxRetries; ++attempt) {
    std::string url = driver.chat_url(model);
    log()->debug("{} url={} attempt={}", streaming ? "Sending OpenAI streaming request" : "Sending OpenAI API request",
                 url, attempt);
    base::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = driver.request_headers();
    req.body = wire_text(body, tools.get(), system);
    auto opened = co_await client.open(std::move(req));
    if (!opened) co_return AttemptResult{std::nullopt, std::nullopt, detail::http_error(opened.error().message)};
    const std::uint16_t status = opened->status();
    if (status == 429) {
      if (attempt < kMaxRetries) {
        auto wait = rate_limit_wait_ms(attempt);
        log()->warn("{} status={} retry_ms={}",
                    streaming ? "Rate limited (stream), retrying" : "Rate limited, retrying", status, wait);
        co_await detail::retry_wait(wait);
        continue;
      }
      co_return AttemptResult{std::nullopt, std::nullopt, detail::rate_limited_error(kGiveUpRetryAfterMs)};
    }
    if (status >= 200 && status < 300) co_return AttemptResult{std::move(*opened), std::nullopt, std::nullopt};

    std::string text = co_await detail::read_body_or_empty(*opened);
    const bool can_retry = attempt < kMaxRetries;
    if (status == 400 && contains(text, "tool_use_failed")) {
      if (auto recovered = detail::parse_groq_failed_tool_call(text)) {
        log()->warn(streaming ? "Recovered tool call from Groq failed_generation (stream)"
                              : "Recovered tool call from Groq failed_generation");
        co_return AttemptResult{std::nullopt, std::move(*recovered), std::nullopt};
      }
      if (can_retry) {
        std::uint64_t wait = (attempt + 1) * 1500ull;
        log()->warn("tool_use_failed{}, retrying status={} attempt={} retry_ms={}", sfx, status, attempt, wait);
        co_await detail::retry_wait(wait);
        continue;
      }
    }
    if (status == 400 && contains(text, "temperature") && contains(text, "unsupported_parameter") &&
        has_key(body, "temperature") && can_retry) {
      log()->warn("Stripping temperature for this model{} model={}", sfx, model);
      body.erase("temperature");
      continue;
    }
    if (status == 400 && contains(text, "max_tokens") &&
        (contains(text, "unsupported_parameter") || contains(text, "max_completion_tokens")) &&
        has_key(body, "max_tokens") && can_retry) {
      log()->warn("Switching to max_completion_tokens for this model{} model={}", sfx, model);
      body["max_completion_tokens"] = body["max_tokens"];
      body.erase("max_tokens");
      continue;
    }
    if (status == 400 && contains(text, "max_tokens") && can_retry) {
      std::uint64_t old = 4096;
      if (body.contains("max_tokens")) {
        old = body["max_tokens"].get<std::uint64_t>();
      } else if (body.contains("max_completion_tokens")) {
        old = body["max_completion_tokens"].get<std::uint64_t>();
      }
      std::uint64_t fresh = detail::extract_max_tokens_limit(text).value_or(static_cast<std::uint32_t>(old / 2));
      log()->warn("{} old={} new={}",
                  streaming ? "Auto-capping max_tokens (stream)" : "Auto-capping max_tokens to model limit", old,
                  fresh);
      if (body.contains("max_completion_tokens")) {
        body["max_completion_tokens"] = fresh;
      } else {
        body["max_tokens"] = fresh;
      }
      continue;
    }
    if (streaming && status == 400 && has_key(body, "stream_options") && can_retry &&
        (contains(text, "stream_option") || contains(text, "Unrecognized request argument"))) {
      log()->warn("Stripping stream_options (unsupported by provider) model={}", model);
      body.erase("stream_options");
      continue;
    }
    if (has_key(body, "tools") && can_retry) {
      std::string lower = base::utf8::to_lower(text);
      if (status == 500 || contains(lower, "internal error") ||
          (status == 400 && contains(lower, "does not support tools")) ||
          (status == 400 && contains(lower, "tool") && contains(lower, "not supported"))) {
        log()->warn("{} model={} status={}",
                    streaming ? "Model may not support tools (stream), retrying without tools"
                              : "Model may not support tools, retrying without tools",
                    model, status);
        body.erase("tools");
        body.erase("tool_choice");
        continue;
      }
    }
    co_return AttemptResult{std::nullopt, std::nullopt, detail::api_error(status, std::move(text))};
  }
  co_return AttemptResult{std::nullopt, std::nullopt, detail::api_error(0, "Max retries exceeded")};
}

// The content blocks shared by both call kinds: reasoning, think-tag cleaned text, and the
// synthesised text of a thinking-only answer.
void add_text_blocks(llm::CompletionResponse& resp, const std::string& reasoning, bool reasoning_present,
                     const std::string& content, bool tool_calls_absent, bool streaming) {
  if (!reasoning.empty()) {
    if (!streaming) log()->debug("Captured reasoning_content from response len={}", reasoning.size());
    resp.content.push_back(ContentBlock::Thinking{reasoning});
  }
  if (!content.empty()) {
    auto [cleaned, thinking] = detail::extract_think_tags(content);
    if (thinking && !reasoning_present) resp.content.push_back(ContentBlock::Thinking{*thinking});
    if (!cleaned.empty()) resp.content.push_back(ContentBlock::Text{cleaned, std::nullopt});
  }
  const ContentBlock::Thinking* first_thinking = nullptr;
  bool has_text = false;
  for (const auto& b : resp.content) {
    if (!first_thinking) first_thinking = b.get_if<ContentBlock::Thinking>();
    if (b.get_if<ContentBlock::Text>()) has_text = true;
  }
  if (first_thinking && !has_text && tool_calls_absent) {
    std::string summary = detail::extract_thinking_summary(first_thinking->thinking);
    log()->debug("{} summary_len={}",
                 streaming ? "Synthesizing text from thinking-only stream response"
                           : "Synthesizing text from thinking-only response",
                 summary.size());
    resp.content.push_back(ContentBlock::Text{std::move(summary), std::nullopt});
  }
}

}  // namespace

namespace {

// The vitals of the choice's token log-probabilities; a provider that shapes them otherwise
// gives no vitals rather than a failed answer.
std::optional<plix::contracts::CognitiveVitals> vitals_from_logprobs(const Json& choice) {
  auto lp = choice.find("logprobs");
  if (lp == choice.end() || !lp->is_object()) return std::nullopt;
  auto content = lp->find("content");
  if (content == lp->end() || !content->is_array()) return std::nullopt;
  std::vector<audit::TokenLogprob> tokens;
  auto entry = [](const Json& j, std::string& token, float& logprob) {
    if (!j.is_object()) return false;
    auto t = j.find("token");
    auto l = j.find("logprob");
    if (t == j.end() || !t->is_string() || l == j.end() || !l->is_number()) return false;
    token = t->get<std::string>();
    logprob = l->get<float>();
    return true;
  };
  for (const auto& item : *content) {
    audit::TokenLogprob t;
    if (!entry(item, t.token, t.logprob)) return std::nullopt;
    if (auto top = item.find("top_logprobs"); top != item.end() && top->is_array()) {
      for (const auto& alt : *top) {
        std::pair<std::string, float> a;
        if (!entry(alt, a.first, a.second)) return std::nullopt;
        t.top_logprobs.push_back(std::move(a));
      }
    }
    tokens.push_back(std::move(t));
  }
  return audit::classify(tokens);
}

}  // namespace

std::expected<llm::CompletionResponse, llm::LlmError> detail::parse_openai_completion(const std::string& text) {
  if (auto deep = detail::check_json_depth(text, "reply")) return std::unexpected(std::move(*deep));
  Json root;
  try {
    root = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(detail::parse_error(detail::describe_json_error(e, text)));
  }
  Reader r;
  if (!root.is_object()) return std::unexpected(detail::parse_error(detail::invalid_type(root, "struct OaiResponse")));
  const Json* choices = r.require(root, "choices");
  if (choices && !choices->is_array()) r.fail(detail::invalid_type(*choices, "a sequence"));
  std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;
  std::optional<double> cost;
  if (const Json* u = r.get(root, "usage"); u && !u->is_null()) {
    if (!u->is_object()) {
      r.fail(detail::invalid_type(*u, "struct OaiUsage"));
    } else {
      auto in = r.req_u64(*u, "prompt_tokens");
      auto out = r.req_u64(*u, "completion_tokens");
      usage = std::make_pair(in, out);
      if (const Json* c = r.get(*u, "cost"); c && !c->is_null()) {
        if (c->is_number()) {
          cost = c->get<double>();
        } else {
          r.fail(detail::invalid_type(*c, "f64"));
        }
      }
    }
  }
  // Validate every choice so a malformed later choice fails the whole answer like a typed reader.
  if (r.error) return std::unexpected(detail::parse_error(*r.error));
  if (choices->empty()) return std::unexpected(detail::parse_error("No choices in response"));
  for (const auto& ch : *choices) {
    if (!ch.is_object()) r.fail(detail::invalid_type(ch, "struct OaiChoice"));
  }
  if (r.error) return std::unexpected(detail::parse_error(*r.error));
  const Json& choice = (*choices)[0];
  const Json* message = r.require(choice, "message");
  if (message && !message->is_object()) r.fail(detail::invalid_type(*message, "struct OaiResponseMessage"));
  auto finish = r.opt_string(choice, "finish_reason");
  if (r.error) return std::unexpected(detail::parse_error(*r.error));
  auto content = r.opt_string(*message, "content");
  auto reasoning = r.opt_string(*message, "reasoning_content");
  std::vector<types::ToolCall> calls;
  bool tool_calls_key = false;
  if (const Json* tc = r.get(*message, "tool_calls"); tc && !tc->is_null()) {
    tool_calls_key = true;
    if (!tc->is_array()) {
      r.fail(detail::invalid_type(*tc, "a sequence"));
    } else {
      for (const auto& call : *tc) {
        if (!call.is_object()) {
          r.fail(detail::invalid_type(call, "struct OaiToolCall"));
          break;
        }
        std::string id = r.req_string(call, "id");
        const Json* fn = r.require(call, "function");
        if (!fn) break;
        if (!fn->is_object()) {
          r.fail(detail::invalid_type(*fn, "struct OaiFunction"));
          break;
        }
        std::string name = r.req_string(*fn, "name");
        std::string args = r.req_string(*fn, "arguments");
        if (r.error) break;
        auto input = parse_arguments(args);
        if (!input) return std::unexpected(std::move(input.error()));
        calls.push_back({std::move(id), std::move(name), std::move(*input)});
      }
    }
  }
  if (r.error) return std::unexpected(detail::parse_error(*r.error));

  llm::CompletionResponse resp;
  add_text_blocks(resp, reasoning.value_or(""), reasoning.has_value(), content.value_or(""), !tool_calls_key, false);
  for (const auto& c : calls) {
    resp.content.push_back(ContentBlock::ToolUse{c.id, c.name, c.input, std::nullopt});
    resp.tool_calls.push_back(c);
  }
  resp.stop_reason = stop_from_finish(finish, !resp.tool_calls.empty());
  resp.usage.input_tokens = usage ? usage->first : 0;
  resp.usage.output_tokens = usage ? usage->second : 0;
  resp.provider_cost_usd = cost;
  resp.vitals = vitals_from_logprobs(choice);
  if (!resp.content.empty() && resp.usage.output_tokens == 0 && (!usage || resp.usage.input_tokens == 0)) {
    log()->debug("Response has content but no usage stats — setting synthetic output_tokens=1");
    resp.usage.output_tokens = 1;
  }
  return resp;
}

// Accumulates one chat-completions SSE stream and gathers its events.
struct detail::OaiStreamState {
  detail::Utf8ChunkDecoder decoder;
  detail::DelimitedBuffer lines{"\n"};
  std::string decoded;
  std::uint64_t chunks = 0, sse_lines = 0, events_read = 0;
  std::string content, reasoning;
  struct ToolAcc {
    std::string id, name, args;
  };
  std::vector<ToolAcc> tools;
  std::optional<std::string> finish;
  std::uint64_t input_tokens = 0, output_tokens = 0;
  std::optional<double> cost;
  context::StreamingThinkFilter think;
  std::vector<llm::StreamEvent> pending;  // events of the current chunk, sent in order
  std::optional<llm::LlmError> error;     // the call fails with it; later lines are ignored

  void on_payload(const Json& p) {
    if (auto u = p.find("usage"); u != p.end() && u->is_object()) {
      auto read_count = [&](const char* key, std::uint64_t& into) {
        auto it = u->find(key);
        if (it != u->end() && detail::is_u64(*it)) into = it->get<std::uint64_t>();
      };
      read_count("prompt_tokens", input_tokens);
      read_count("completion_tokens", output_tokens);
      if (auto c = u->find("cost"); c != u->end() && c->is_number()) cost = c->get<double>();
    }
    auto choices = p.find("choices");
    if (choices == p.end() || !choices->is_array()) return;
    for (const auto& choice : *choices) {
      if (!choice.is_object()) continue;
      auto delta = choice.find("delta");
      if (delta != choice.end() && delta->is_object()) {
        if (auto c = delta->find("content"); c != delta->end() && c->is_string()) {
          const auto& piece = c->get_ref<const std::string&>();
          if (!piece.empty()) {
            content += piece;
            for (auto& a : think.process(piece))
              pending.push_back(a.kind == context::FilterAction::Kind::Text
                                    ? detail::text_delta(std::move(a.text))
                                    : detail::thinking_delta(std::move(a.text)));
          }
        }
        auto r = delta->find("reasoning_content");
        if (r == delta->end() || !r->is_string()) r = delta->find("reasoning");
        if (r != delta->end() && r->is_string()) {
          const auto& piece = r->get_ref<const std::string&>();
          if (!piece.empty()) {
            reasoning += piece;
            pending.push_back(detail::thinking_delta(piece));
          }
        }
        if (auto tc = delta->find("tool_calls"); tc != delta->end() && tc->is_array()) {
          for (const auto& call : *tc) {
            if (!call.is_object()) continue;
            std::size_t index = 0;
            if (auto ix = call.find("index"); ix != call.end() && detail::is_u64(*ix)) {
              auto v = ix->get<std::uint64_t>();
              if (v > detail::kMaxStreamToolCallIndex) {
                log()->warn("Ignoring streamed tool call with out-of-range index index={}", v);
                continue;
              }
              index = static_cast<std::size_t>(v);
            }
            if (tools.size() <= index) tools.resize(index + 1);
            auto& acc = tools[index];
            if (auto id = call.find("id");
                id != call.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
              acc.id = id->get<std::string>();
            if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
              if (auto name = fn->find("name"); name != fn->end() && name->is_string()) {
                acc.name = name->get<std::string>();
                pending.push_back(detail::tool_use_start(acc.id, acc.name));
              }
              if (auto args = fn->find("arguments"); args != fn->end() && args->is_string()) {
                const auto& piece = args->get_ref<const std::string&>();
                acc.args += piece;
                if (!piece.empty()) pending.push_back(detail::tool_input_delta(piece));
              }
            }
          }
        }
      }
      if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string()) finish = f->get<std::string>();
    }
  }

  void on_line(std::string_view raw) {
    auto line = base::ascii_trim_end(raw);
    if (line.empty() || line.front() == ':') return;
    ++sse_lines;
    if (!line.starts_with("data:")) return;
    auto payload = base::ascii_trim_start(line.substr(5));
    if (payload == "[DONE]") {
      ++events_read;
      return;
    }
    if ((error = detail::check_json_depth(payload, "streamed event"))) return;
    Json p = Json::parse(payload, nullptr, false);
    if (p.is_discarded() || !p.is_object()) return;
    ++events_read;
    on_payload(p);
  }

  void on_chunk(std::string_view bytes) {
    ++chunks;
    decoded.clear();
    decoder.feed(bytes, decoded);
    lines.append(decoded);
    while (!error) {
      auto line = lines.next();
      if (!line) break;
      on_line(*line);
    }
    if (!error && lines.overflowed()) error = detail::oversized_stream_error();
  }
};

detail::OpenAIStreamReader::OpenAIStreamReader() : st_(std::make_unique<OaiStreamState>()) {}
detail::OpenAIStreamReader::~OpenAIStreamReader() = default;

void detail::OpenAIStreamReader::feed(std::string_view bytes) {
  if (!st_->error) st_->on_chunk(bytes);
}

std::vector<llm::StreamEvent> detail::OpenAIStreamReader::take_events() { return std::exchange(st_->pending, {}); }

const std::optional<llm::LlmError>& detail::OpenAIStreamReader::error() const { return st_->error; }

std::expected<llm::CompletionResponse, llm::LlmError> detail::OpenAIStreamReader::finish() {
  auto& st = *st_;
  if (st.error) return std::unexpected(*st.error);
  for (auto& a : st.think.flush())
    st.pending.push_back(a.kind == context::FilterAction::Kind::Text ? detail::text_delta(std::move(a.text))
                                                                     : detail::thinking_delta(std::move(a.text)));
  const auto remaining = st.lines.remaining().size();
  if (st.content.empty() && st.reasoning.empty() && st.tools.empty() && st.input_tokens == 0 && st.output_tokens == 0) {
    log()->warn(
        "SSE stream returned empty: 0 content, 0 tokens — likely a silently failed request chunks={} sse_lines={} "
        "finish={} buffer_remaining={}",
        st.chunks, st.sse_lines, st.finish.value_or(""), remaining);
  } else {
    log()->debug(
        "SSE stream completed chunks={} sse_lines={} text_len={} reasoning_len={} tool_count={} finish={} "
        "input_tokens={} output_tokens={} buffer_remaining={}",
        st.chunks, st.sse_lines, st.content.size(), st.reasoning.size(), st.tools.size(), st.finish.value_or(""),
        st.input_tokens, st.output_tokens, remaining);
  }
  if (st.events_read == 0) return std::unexpected(detail::empty_stream_error());

  llm::CompletionResponse resp;
  add_text_blocks(resp, st.reasoning, !st.reasoning.empty(), st.content, st.tools.empty(), true);
  for (auto& acc : st.tools) {
    auto input = parse_arguments(acc.args);
    if (!input) return std::unexpected(std::move(input.error()));
    resp.content.push_back(ContentBlock::ToolUse{acc.id, acc.name, *input, std::nullopt});
    resp.tool_calls.push_back({acc.id, acc.name, *input});
    st.pending.push_back(detail::tool_use_end(acc.id, acc.name, std::move(*input)));
  }
  resp.stop_reason = stop_from_finish(st.finish, !st.tools.empty());
  resp.usage.input_tokens = st.input_tokens;
  resp.usage.output_tokens = st.output_tokens;
  resp.provider_cost_usd = st.cost;
  if (!resp.content.empty() && resp.usage.input_tokens == 0 && resp.usage.output_tokens == 0) {
    log()->debug("Stream has content but no usage stats — setting synthetic output_tokens=1");
    resp.usage.output_tokens = 1;
  }
  st.pending.push_back(detail::content_complete(resp.stop_reason, resp.usage));
  return resp;
}

boost::asio::awaitable<llm::LlmResult> OpenAIDriver::complete(const llm::CompletionRequest& request) {
  std::shared_ptr<const std::string> tools;
  const std::string* system = nullptr;
  OJson parts = build_request_parts(request, false, tools, &system);
  auto attempt =
      co_await run_attempts(*this, client_, request.model, std::move(parts), std::move(tools), system, false);
  if (attempt.error) co_return std::unexpected(std::move(*attempt.error));
  if (attempt.recovered) co_return std::move(*attempt.recovered);
  auto body = co_await attempt.stream->read_all();
  if (!body) co_return std::unexpected(detail::http_error(body.error().message));
  co_return detail::parse_openai_completion(*body);
}

boost::asio::awaitable<llm::LlmResult> OpenAIDriver::stream(const llm::CompletionRequest& request,
                                                            llm::StreamSender tx) {
  std::shared_ptr<const std::string> tools;
  const std::string* system = nullptr;
  OJson parts = build_request_parts(request, true, tools, &system);
  auto attempt =
      co_await run_attempts(*this, client_, request.model, std::move(parts), std::move(tools), system, true);
  if (attempt.error) co_return std::unexpected(std::move(*attempt.error));
  if (attempt.recovered) co_return std::move(*attempt.recovered);

  detail::OpenAIStreamReader reader;
  co_return co_await detail::drain_stream(*attempt.stream, reader, tx);
}

}  // namespace kestovan::runtime::drivers
