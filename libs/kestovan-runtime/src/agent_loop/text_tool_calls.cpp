#include "kestovan/runtime/agent_loop/text_tool_calls.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/memory/json_value_depth.hpp"
#include "kestovan/runtime/agent_loop/agent_tool_round.hpp"
#include "kestovan/runtime/context/loop_guard.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using json = nlohmann::json;
using std::string_view;
constexpr auto npos = string_view::npos;

string_view trimmed(string_view s) { return base::utf8::trim(s); }
string_view trimmed_start(string_view s) { return base::utf8::trim_start(s); }

// The offered names, gathered at the first look-up: most replies hold no call-like text, and
// then no name is ever looked up.
class Offered {
 public:
  explicit Offered(std::span<const types::ToolDefinition> tools) : tools_(tools) {}
  bool has(string_view name) const {
    if (!gathered_) {
      for (const auto& t : tools_) names_.insert(t.name);
      gathered_ = true;
    }
    return names_.contains(name);
  }
  bool empty() const { return tools_.empty(); }

 private:
  std::span<const types::ToolDefinition> tools_;
  mutable bool gathered_ = false;
  mutable std::unordered_set<string_view> names_;
};

// A strict parse of the whole slice. Text nested deeper than the stored-JSON depth limit
// counts as not JSON: such a value could not be hashed, stored or shown safely later.
std::optional<json> parse_json(string_view s) {
  if (memory::json_value_depth::raw_json_bracket_nesting_depth(s) > memory::json_value_depth::kMaxJsonDepth)
    return std::nullopt;
  auto v = json::parse(s.begin(), s.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The parser's own text for a slice that did not parse (only needed for the warnings).
std::string json_error_text(string_view s) {
  if (memory::json_value_depth::raw_json_bracket_nesting_depth(s) > memory::json_value_depth::kMaxJsonDepth)
    return "JSON nested too deeply";
  try {
    auto parsed = json::parse(s.begin(), s.end());
    if (!parsed.is_discarded()) return "invalid JSON";
  } catch (const json::exception& e) {
    return e.what();
  }
  return "invalid JSON";
}

// Hash consistent with JSON value equality (1 and 1.0 are equal, object keys are sorted).
std::size_t json_hash(const json& j) {
  constexpr std::size_t kMix = 0x9e3779b97f4a7c15ULL;
  switch (j.type()) {
    case json::value_t::null:
      return 0x11;
    case json::value_t::boolean:
      return j.get<bool>() ? 0x23 : 0x37;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      double d = j.get<double>();
      if (d == 0) d = 0;  // -0.0 equals 0
      return std::hash<double>{}(d) ^ 0x41;
    }
    case json::value_t::string:
      return std::hash<std::string>{}(j.get_ref<const std::string&>()) ^ 0x53;
    case json::value_t::array: {
      std::size_t h = 0x67;
      for (const auto& e : j) h = h * kMix + json_hash(e);
      return h;
    }
    case json::value_t::object: {
      std::size_t h = 0x79;
      for (auto it = j.begin(); it != j.end(); ++it)
        h = h * kMix + (std::hash<std::string>{}(it.key()) ^ (json_hash(it.value()) * 31));
      return h;
    }
    default:
      return 0x83;
  }
}

// The result list with the duplicate rule: a candidate equal in name and input to a call
// already found is dropped. Equal calls are found through a hash chain, so many calls stay
// linear.
class Collector {
 public:
  // Room for as many calls as a reply of this size plausibly holds, so the table rarely grows.
  explicit Collector(std::size_t text_bytes) : log_(log()) {
    heads_.reserve(std::min<std::size_t>(text_bytes / 64, 1 << 16));
  }

  void add(std::string name, json input, string_view success, bool dedupe = true) {
    std::size_t h = std::hash<std::string>{}(name) ^ (json_hash(input) * 0x100000001b3ULL);
    auto [head, fresh] = heads_.try_emplace(h, kNone);
    if (dedupe) {
      for (std::size_t i = head->second; i != kNone; i = next_[i])
        if (calls_[i].name == name && calls_[i].input == input) return;
    }
    log_->info("{} tool={}", success, name);
    next_.push_back(head->second);
    head->second = calls_.size();
    calls_.push_back(types::ToolCall{"recovered_" + base::Uuid::v4().to_string(), std::move(name), std::move(input)});
  }
  bool empty() const { return calls_.empty(); }
  std::vector<types::ToolCall> take() { return std::move(calls_); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::shared_ptr<spdlog::logger> log_;
  std::vector<types::ToolCall> calls_;
  std::unordered_map<std::size_t, std::size_t> heads_;  // hash -> latest call with it
  std::vector<std::size_t> next_;                       // call -> earlier call with the same hash
};

std::string replace_all(std::string s, string_view from, string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    auto at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(s, pos);
  return out;
}

// One replacement after another over the whole text, so "&amp;lt;" ends as "<".
std::string decode_entities(string_view s) {
  std::string out(s);
  out = replace_all(std::move(out), "&quot;", "\"");
  out = replace_all(std::move(out), "&amp;", "&");
  out = replace_all(std::move(out), "&lt;", "<");
  out = replace_all(std::move(out), "&gt;", ">");
  out = replace_all(std::move(out), "&apos;", "'");
  return out;
}

json json_or_string(string_view text) {
  if (auto v = parse_json(text)) return std::move(*v);
  return json(std::string(text));
}

// Lines cut after each line feed with the "\n" or "\r\n" removed; no empty line after a final
// line feed.
std::vector<string_view> lines_of(string_view text) {
  std::vector<string_view> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    string_view line = nl == npos ? text.substr(pos) : text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == npos) break;
    pos = nl + 1;
  }
  return out;
}

// Calls `fn` with the content of every opening/closing marker pair, left to right. Once a
// closing marker is missing after some opening, it is missing after every later one too.
template <class Fn>
void for_each_pair(string_view text, string_view open, string_view close, Fn&& fn) {
  std::size_t cursor = 0;
  while (true) {
    auto o = text.find(open, cursor);
    if (o == npos) return;
    cursor = o + open.size();
    auto c = text.find(close, cursor);
    if (c == npos) return;
    fn(text.substr(cursor, c - cursor));
    cursor = c + close.size();
  }
}

// The name before the first "{" and the payload from it, both trimmed.
std::optional<std::pair<string_view, string_view>> split_name_payload(string_view content) {
  auto brace = content.find('{');
  if (brace == npos) return std::nullopt;
  return std::make_pair(trimmed(content.substr(0, brace)), trimmed(content.substr(brace)));
}

// ---- the syntaxes ------------------------------------------------------------------------

void scan_function_equals(string_view text, const Offered& offered, Collector& out) {
  static const RE2 kParam("(?s)<parameter=([A-Za-z0-9_.:-]+)>\\s*(.*?)\\s*</parameter>");
  std::size_t cursor = 0;
  while (true) {
    auto open = text.find("<function=", cursor);
    if (open == npos) return;
    auto name_start = open + std::string_view("<function=").size();
    auto gt = text.find('>', name_start);
    if (gt == npos) return;
    std::string name(text.substr(name_start, gt - name_start));
    cursor = gt + 1;
    auto close = text.find("</function>", cursor);
    if (close == npos) return;
    string_view body = trimmed(text.substr(cursor, close - cursor));
    cursor = close + std::string_view("</function>").size();
    if (!offered.has(name)) {
      log()->warn("Text-based tool call for unknown tool \u2014 skipping tool={}", name);
      continue;
    }
    if (auto v = parse_json(body)) {
      out.add(std::move(name), std::move(*v), "Recovered text-based tool call \u2192 synthetic ToolUse", false);
      continue;
    }
    json params = json::object();
    re2::StringPiece input(body.data(), body.size());
    re2::StringPiece key;
    re2::StringPiece value;
    bool any = false;
    while (RE2::FindAndConsume(&input, kParam, &key, &value)) {
      any = true;
      std::string decoded = decode_entities(string_view(value.data(), value.size()));
      params[std::string(key.data(), key.size())] = json_or_string(trimmed(decoded));
    }
    if (!any) {
      log()->warn("Failed to parse text-based tool call payload \u2014 skipping tool={} error={}", name,
                  json_error_text(body));
      continue;
    }
    out.add(std::move(name), std::move(params), "Recovered text-based tool call \u2192 synthetic ToolUse", false);
  }
}

void scan_function_tags(string_view text, const Offered& offered, Collector& out) {
  for_each_pair(text, "<function>", "</function>", [&](string_view content) {
    auto split = split_name_payload(content);
    if (!split || split->first.empty()) return;
    std::string name(split->first);
    if (!offered.has(name)) {
      log()->warn("Text-based tool call (variant 2) for unknown tool \u2014 skipping tool={}", name);
      return;
    }
    auto v = parse_json(split->second);
    if (!v) {
      log()->warn("Failed to parse text-based tool call JSON (variant 2) \u2014 skipping tool={} error={}", name,
                  json_error_text(split->second));
      return;
    }
    out.add(std::move(name), std::move(*v), "Recovered text-based tool call (variant 2) \u2192 synthetic ToolUse");
  });
}

// A name and payload in `content` that must be offered and parse; silent otherwise.
void add_split_call(string_view content, const Offered& offered, Collector& out, string_view success,
                    bool reject_spaces = false) {
  auto split = split_name_payload(content);
  if (!split || split->first.empty()) return;
  if (reject_spaces && split->first.find(' ') != npos) return;
  if (!offered.has(split->first)) return;
  if (auto v = parse_json(split->second)) out.add(std::string(split->first), std::move(*v), success);
}

void scan_tool_tags(string_view text, const Offered& offered, Collector& out) {
  for_each_pair(text, "<tool>", "</tool>", [&](string_view content) {
    add_split_call(content, offered, out, "Recovered text-based tool call (<tool> variant) \u2192 synthetic ToolUse");
  });
}

void scan_markdown_blocks(string_view text, const Offered& offered, Collector& out) {
  bool inside = false;
  std::string block;
  for (string_view raw : lines_of(text)) {
    string_view line = trimmed(raw);
    bool fence = line.starts_with("```");
    if (!inside) {
      if (fence) {
        inside = true;
        block.clear();
      }
      continue;
    }
    if (fence) {
      inside = false;
      add_split_call(trimmed(block), offered, out, "Recovered tool call from markdown code block");
      continue;
    }
    if (!block.empty()) block += '\n';
    block += line;
  }
}

void scan_backticks(string_view text, const Offered& offered, Collector& out) {
  std::size_t pos = 0;
  std::size_t index = 0;
  while (true) {
    auto tick = text.find('`', pos);
    string_view piece = tick == npos ? text.substr(pos) : text.substr(pos, tick - pos);
    if (index % 2 == 1)
      add_split_call(trimmed(piece), offered, out, "Recovered tool call from backtick-wrapped text", true);
    if (tick == npos) return;
    pos = tick + 1;
    ++index;
  }
}

// The arrow form inside a [TOOL_CALL] block: tool => name, args => {...} or --key value.
std::optional<std::pair<std::string, json>> parse_arrow_call(string_view content, const Offered& offered) {
  auto tool_at = content.find("tool");
  if (tool_at == npos) return std::nullopt;
  string_view rest = trimmed_start(content.substr(tool_at + 4));
  if (!rest.starts_with("=>")) return std::nullopt;
  rest = trimmed_start(rest.substr(2));
  std::string name;
  if (rest.starts_with('"')) {
    auto close = rest.find('"', 1);
    if (close == npos || close == 1) return std::nullopt;
    name = std::string(rest.substr(1, close - 1));
  } else {
    std::size_t end = 0;
    while (end < rest.size()) {
      std::size_t next = end;
      char32_t cp = base::utf8::decode(rest, next);
      if (base::utf8::is_whitespace(cp) || cp == U',' || cp == U'}') break;
      end = next;
    }
    if (end == 0) return std::nullopt;
    name = std::string(rest.substr(0, end));
  }
  if (!offered.has(name)) return std::nullopt;

  auto args_at = content.find("args");
  if (args_at == npos) return std::make_pair(std::move(name), json::object());
  string_view after = trimmed_start(content.substr(args_at + 4));
  if (!after.starts_with("=>")) return std::nullopt;
  after = trimmed_start(after.substr(2));
  if (!after.starts_with('{')) return std::make_pair(std::move(name), json::object());
  if (auto v = parse_json(after)) return std::make_pair(std::move(name), std::move(*v));
  return std::make_pair(std::move(name), parse_dash_dash_args(after));
}

void scan_tool_call_brackets(string_view text, const Offered& offered, Collector& out,
                             std::span<const types::ToolDefinition> tools) {
  for_each_pair(text, "[TOOL_CALL]", "[/TOOL_CALL]", [&](string_view content) {
    string_view inner = trimmed(content);
    if (auto call = parse_json_tool_call_object(inner, tools)) {
      out.add(std::move(call->first), std::move(call->second), "Recovered tool call from [TOOL_CALL] block (JSON)");
      return;
    }
    if (auto call = parse_arrow_call(inner, offered))
      out.add(std::move(call->first), std::move(call->second),
              "Recovered tool call from [TOOL_CALL] block (arrow syntax)");
  });
}

void scan_json_pairs(string_view text, string_view open, string_view close, string_view success,
                     std::span<const types::ToolDefinition> tools, Collector& out) {
  for_each_pair(text, open, close, [&](string_view content) {
    if (auto call = parse_json_tool_call_object(trimmed(content), tools))
      out.add(std::move(call->first), std::move(call->second), success);
  });
}

void scan_xml_attributes(string_view text, const Offered& offered, Collector& out) {
  static const RE2 kCall("<function\\s+name=\"([^\"]+)\"\\s+parameters=\"([^\"]*)\"[^/]*/?>");
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece name_piece;
  re2::StringPiece params;
  while (RE2::FindAndConsume(&input, kCall, &name_piece, &params)) {
    std::string name(name_piece.data(), name_piece.size());
    if (!offered.has(name)) {
      log()->warn("XML-attribute tool call for unknown tool \u2014 skipping tool={}", name);
      continue;
    }
    std::string decoded = decode_entities(string_view(params.data(), params.size()));
    auto v = parse_json(decoded);
    if (!v) {
      log()->warn("Failed to parse XML-attribute tool call params \u2014 skipping tool={} error={}", name,
                  json_error_text(decoded));
      continue;
    }
    out.add(std::move(name), std::move(*v), "Recovered XML-attribute tool call \u2192 synthetic ToolUse");
  }
}

void scan_action_lines(const std::vector<string_view>& lines, const Offered& offered, Collector& out) {
  std::size_t i = 0;
  while (i < lines.size()) {
    string_view line = trimmed(lines[i]);
    std::size_t next = i + 1;
    if ((line.starts_with("Action:") || line.starts_with("action:")) && i + 1 < lines.size()) {
      string_view name = trimmed(line.substr(7));
      if (offered.has(name)) {
        string_view input_line = trimmed(lines[i + 1]);
        for (string_view prefix : {"Action Input:", "action input:", "action_input:"}) {
          if (!input_line.starts_with(prefix)) continue;
          if (auto v = parse_json(trimmed(input_line.substr(prefix.size()))))
            out.add(std::string(name), std::move(*v), "Recovered tool call from Action/Action Input pattern");
          next = i + 2;
          break;
        }
      }
    }
    i = next;
  }
}

void scan_name_json_lines(const std::vector<string_view>& lines, const Offered& offered, Collector& out) {
  if (lines.size() < 2) return;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    string_view line = trimmed(lines[i]);
    if (line.find(' ') != npos || line.find('{') != npos || !offered.has(line)) continue;
    string_view next = trimmed(lines[i + 1]);
    if (!next.starts_with('{')) continue;
    if (auto v = parse_json(next))
      out.add(std::string(line), std::move(*v), "Recovered tool call from name+JSON line pair");
  }
}

void scan_dsml(string_view text, string_view bar, const Offered& offered, Collector& out) {
  const std::string invoke_open = "<" + std::string(bar) + "DSML" + std::string(bar) + "invoke name=\"";
  const std::string invoke_close = "</" + std::string(bar) + "DSML" + std::string(bar) + "invoke>";
  const std::string param_open = "<" + std::string(bar) + "DSML" + std::string(bar) + "parameter name=\"";
  const std::string param_close = "</" + std::string(bar) + "DSML" + std::string(bar) + "parameter>";
  std::size_t cursor = 0;
  while (true) {
    auto o = text.find(invoke_open, cursor);
    if (o == npos) return;
    auto name_start = o + invoke_open.size();
    auto quote = text.find('"', name_start);
    if (quote == npos) return;
    auto gt = text.find('>', quote + 1);
    if (gt == npos) return;
    auto close = text.find(invoke_close, gt + 1);
    if (close == npos) return;
    std::string name(text.substr(name_start, quote - name_start));
    string_view body = text.substr(gt + 1, close - gt - 1);
    cursor = close + invoke_close.size();
    if (!offered.has(name)) {
      log()->warn("DSML tool call for unknown tool \u2014 skipping tool={}", name);
      continue;
    }
    json params = json::object();
    std::size_t p = 0;
    while (true) {
      auto po = body.find(param_open, p);
      if (po == npos) break;
      auto key_start = po + param_open.size();
      auto kq = body.find('"', key_start);
      if (kq == npos) break;  // no later parameter can be complete either
      auto pg = body.find('>', kq + 1);
      if (pg == npos) break;
      auto pc = body.find(param_close, pg + 1);
      if (pc == npos) break;
      params[std::string(body.substr(key_start, kq - key_start))] =
          json_or_string(trimmed(body.substr(pg + 1, pc - pg - 1)));
      p = pc + param_close.size();
    }
    out.add(std::move(name), std::move(params), "Recovered DSML tool call \u2192 synthetic ToolUse");
  }
}

// A bare JSON object, promoted only when it is the whole reply (trimmed) or the one fenced
// block the reply consists of: an object quoted inside prose (say, from a fetched page) never
// becomes a call.
void scan_bare_json(string_view text, std::span<const types::ToolDefinition> tools, Collector& out) {
  string_view candidate = trimmed(text);
  if (candidate.starts_with("```")) {
    auto first_nl = candidate.find('\n');
    if (first_nl == npos || !candidate.ends_with("```") || candidate.size() < first_nl + 4) return;
    string_view inner = candidate.substr(first_nl + 1, candidate.size() - 3 - first_nl - 1);
    if (inner.find("```") != npos) return;
    candidate = trimmed(inner);
  }
  if (!candidate.starts_with('{')) return;
  // The "}" that brings the brace count back to zero must end the reply.
  std::size_t depth = 0;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    if (candidate[i] == '{') {
      ++depth;
    } else if (candidate[i] == '}' && --depth == 0) {
      if (i + 1 != candidate.size()) return;
      if (auto call = parse_json_tool_call_object(candidate, tools))
        out.add(std::move(call->first), std::move(call->second), "Recovered tool call from bare JSON object in text");
      return;
    }
  }
}

}  // namespace

std::vector<types::ToolCall> recover_text_tool_calls(string_view text, std::span<const types::ToolDefinition> tools) {
  const Offered offered(tools);
  Collector out(text.size());
  scan_function_equals(text, offered, out);            // S1
  scan_function_tags(text, offered, out);              // S2
  scan_tool_tags(text, offered, out);                  // S3
  scan_markdown_blocks(text, offered, out);            // S4
  scan_backticks(text, offered, out);                  // S5
  scan_tool_call_brackets(text, offered, out, tools);  // S6
  scan_json_pairs(text, "<tool_call>", "</tool_call>", "Recovered tool call from <tool_call> block", tools,
                  out);                     // S7
  scan_xml_attributes(text, offered, out);  // S8
  scan_json_pairs(text, "<|plugin|>", "<|endofblock|>", "Recovered tool call from <|plugin|> block", tools,
                  out);  // S9
  const auto lines = lines_of(text);
  scan_action_lines(lines, offered, out);     // S10
  scan_name_json_lines(lines, offered, out);  // S11
  scan_json_pairs(text, "<tool_use>", "</tool_use>", "Recovered tool call from <tool_use> block", tools,
                  out);                     // S12
  scan_dsml(text, "\uFF5C", offered, out);  // S13
  scan_dsml(text, "|", offered, out);
  if (out.empty()) scan_bare_json(text, tools, out);  // S14
  return out.take();
}

std::optional<std::pair<std::string, json>> parse_json_tool_call_object(string_view text,
                                                                        std::span<const types::ToolDefinition> tools) {
  auto v = parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json* name = nullptr;
  for (const char* key : {"name", "function", "tool"}) {
    auto it = v->find(key);
    if (it == v->end()) continue;
    name = &*it;
    break;
  }
  if (!name || !name->is_string()) return std::nullopt;
  const auto& name_text = name->get_ref<const std::string&>();
  bool offered = false;
  for (const auto& t : tools) offered = offered || t.name == name_text;
  if (!offered) return std::nullopt;

  json input = json::object();
  for (const char* key : {"arguments", "parameters", "args", "input"}) {
    auto it = v->find(key);
    if (it == v->end()) continue;
    if (it->is_string()) {
      input = parse_json(it->get_ref<const std::string&>()).value_or(json::object());
    } else {
      input = std::move(*it);
    }
    break;
  }
  return std::make_pair(name_text, std::move(input));
}

json parse_dash_dash_args(string_view text) {
  if (text.starts_with('{')) {
    std::size_t depth = 0;
    std::size_t end = npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{') {
        ++depth;
      } else if (text[i] == '}' && --depth == 0) {
        end = i;
        break;
      }
    }
    text = end == npos ? text.substr(1) : text.substr(1, end - 1);
  }
  text = trimmed(text);
  json out = json::object();
  std::size_t pos = 0;
  // The next "," or "}" at or after a position, found once and reused while it lies ahead,
  // so many values without separators stay linear.
  std::size_t sep = 0;
  bool sep_known = false;
  auto next_separator = [&](std::size_t from) {
    if (!sep_known || (sep != npos && sep < from)) {
      sep = text.find_first_of(",}", from);
      sep_known = true;
    }
    return sep;
  };
  while (true) {
    auto dash = text.find("--", pos);
    if (dash == npos) break;
    std::size_t key_start = dash + 2;
    std::size_t key_end = key_start;
    while (key_end < text.size()) {
      std::size_t next = key_end;
      char32_t cp = base::utf8::decode(text, next);
      if (base::utf8::is_whitespace(cp) || cp == U'"' || cp == U'=') break;
      key_end = next;
    }
    if (key_end == key_start) {
      pos = key_start;
      continue;
    }
    std::string key(text.substr(key_start, key_end - key_start));
    string_view rest = trimmed_start(text.substr(key_end));
    if (rest.starts_with('=')) rest = trimmed_start(rest.substr(1));
    std::size_t value_start = text.size() - rest.size();
    if (rest.starts_with('"')) {
      auto close = rest.find('"', 1);
      if (close == npos) {
        out[key] = std::string(rest.substr(1));
        break;
      }
      out[key] = std::string(rest.substr(1, close - 1));
      pos = value_start + close + 1;
    } else {
      std::size_t end = next_separator(value_start);
      if (end == npos) {
        auto dd = text.find("--", value_start);
        end = dd == npos ? text.size() : dd;
      }
      string_view value = trimmed(text.substr(value_start, end - value_start));
      out[key] = value.empty() ? json(true) : json(std::string(value));
      pos = end;
    }
    // Whitespace and one "," after a value.
    string_view tail = trimmed_start(text.substr(pos));
    pos = text.size() - tail.size();
    if (tail.starts_with(',')) ++pos;
  }
  return out;
}

std::vector<std::optional<std::size_t>> duplicate_tool_call_sources(const llm::CompletionResponse& response) {
  std::vector<std::optional<std::size_t>> out(response.tool_calls.size());
  // A lone call has nothing to repeat: no hashing.
  if (response.tool_calls.size() < 2) return out;
  std::unordered_map<std::string, std::size_t> first_of;
  for (std::size_t i = 0; i < response.tool_calls.size(); ++i) {
    const auto& call = response.tool_calls[i];
    if (ToolRoundExecutor::classify_lane(call.name) != ToolLane::ReadOnly) continue;
    auto [it, fresh] = first_of.emplace(context::LoopGuard::compute_hash(call.name, call.input), i);
    if (!fresh) out[i] = it->second;
  }
  return out;
}

std::vector<const types::ToolCall*> deduplicate_tool_calls(const llm::CompletionResponse& response) {
  const auto sources = duplicate_tool_call_sources(response);
  std::vector<const types::ToolCall*> out;
  out.reserve(response.tool_calls.size());
  for (std::size_t i = 0; i < response.tool_calls.size(); ++i) {
    if (!sources[i]) out.push_back(&response.tool_calls[i]);
  }
  return out;
}

}  // namespace kestovan::runtime::agent_loop
