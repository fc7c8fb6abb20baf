#include "ws/chat_frames.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/memory/json_value_depth.hpp"
#include "kestovan/runtime/context/stream_filters.hpp"
#include "kestovan/types/agent_state.hpp"
#include "kestovan/types/turn_outcome.hpp"
#include "routes/health.hpp"
#include "ws/chat_text.hpp"

namespace kestovan::api::ws {

namespace llm = runtime::llm;

VerboseLevel verbose_from_byte(std::uint8_t value) {
  if (value == 0) return VerboseLevel::Off;
  if (value == 1) return VerboseLevel::On;
  return VerboseLevel::Full;
}

std::string_view verbose_name(VerboseLevel level) {
  switch (level) {
    case VerboseLevel::Off:
      return "off";
    case VerboseLevel::On:
      return "on";
    case VerboseLevel::Full:
      return "full";
  }
  return "full";
}

Json error_frame(std::string_view content) { return Json{{"type", "error"}, {"content", content}}; }

Json typing_frame(std::string_view state, std::optional<std::string_view> tool) {
  Json f{{"type", "typing"}, {"state", state}};
  if (tool) f["tool"] = *tool;
  return f;
}

// ---- client frames ----------------------------------------------------------------------

namespace {

std::string text_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<AttachmentRef> read_attachment(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("file_id");
  if (id == v.end() || !id->is_string()) return std::nullopt;
  AttachmentRef ref{id->get<std::string>(), {}, {}};
  for (auto [key, field] : {std::pair{"filename", &ref.filename}, std::pair{"content_type", &ref.content_type}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return ref;
}

}  // namespace

ClientFrame parse_client_frame(std::string_view text) {
  auto value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) value = Json{{"type", "message"}, {"content", text}};
  std::string type = "message";
  if (value.is_object())
    if (auto t = value.find("type"); t != value.end() && t->is_string()) type = t->get<std::string>();
  if (type == "ping") return PingFrame{};
  if (type == "command") return CommandFrame{text_member(value, "command"), text_member(value, "args")};
  if (type != "message") return RejectedFrame{fmt::format("Unknown message type: {}", type), type};

  const Json* content = nullptr;
  if (value.is_object())
    if (auto c = value.find("content"); c != value.end() && c->is_string()) content = &*c;
  if (!content || base::utf8::trim(content->get_ref<const std::string&>()).empty())
    return RejectedFrame{"Missing or empty 'content' field", std::nullopt};
  MessageFrame msg;
  if (auto a = value.find("attachments"); a != value.end() && a->is_array())
    for (const auto& el : *a)
      if (auto ref = read_attachment(el)) msg.attachments.push_back(std::move(*ref));
  if (auto v = value.find("voice_reply"); v != value.end() && v->is_boolean()) msg.voice_reply = v->get<bool>();
  msg.content = sanitize_user_input(content->get_ref<const std::string&>());
  if (msg.content.empty()) return RejectedFrame{"Message content is empty after sanitization", std::nullopt};
  return msg;
}

// ---- stream events to frames --------------------------------------------------------------

namespace {

std::string cut_chars(std::string_view text, std::size_t chars) {
  return std::string(base::utf8::take_chars(text, chars));
}

Json canvas_frame(const llm::ToolUseEnd& end) {
  std::string html;
  std::string title = "Canvas";
  if (end.input.is_object()) {
    if (auto h = end.input.find("html"); h != end.input.end() && h->is_string()) html = h->get<std::string>();
    if (auto t = end.input.find("title"); t != end.input.end() && t->is_string()) title = t->get<std::string>();
  }
  return Json{{"type", "canvas"},
              {"canvas_id", base::Uuid::v4().to_string()},
              {"html", std::move(html)},
              {"id", end.id},
              {"title", std::move(title)}};
}

std::string input_preview(const Json& input, std::size_t chars) {
  std::string text;
  try {
    text = memory::json_value_depth::clone_json_value_within_depth_limit(input).dump();
  } catch (const Json::exception&) {
    text.clear();
  }
  return cut_chars(text, chars);
}

}  // namespace

std::optional<Json> map_stream_event(const llm::StreamEvent& event, VerboseLevel level) {
  if (auto* begin = std::get_if<llm::ToolUseStart>(&event))
    return Json{{"type", "tool_start"}, {"id", begin->id}, {"tool", begin->name}};
  if (auto* delta = std::get_if<llm::ToolInputDelta>(&event)) {
    if (delta->text.empty()) return std::nullopt;
    return Json{{"type", "tool_input_delta"}, {"delta", delta->text}};
  }
  if (auto* end = std::get_if<llm::ToolUseEnd>(&event)) {
    if (end->name == "canvas_present") return canvas_frame(*end);
    if (level == VerboseLevel::Off) return std::nullopt;
    return Json{{"type", "tool_end"},
                {"id", end->id},
                {"tool", end->name},
                {"input", input_preview(end->input, level == VerboseLevel::On ? 100 : 500)}};
  }
  if (auto* phase = std::get_if<llm::PhaseChange>(&event))
    return Json{{"type", "phase"}, {"phase", phase->phase}, {"detail", phase->detail ? Json(*phase->detail) : Json()}};
  if (auto* result = std::get_if<llm::ToolExecutionResult>(&event)) {
    Json f{{"type", "tool_result"}, {"id", result->id}, {"tool", result->name}, {"is_error", result->is_error}};
    switch (level) {
      case VerboseLevel::Off:
        if (result->is_error) f["result"] = cut_chars(result->result, 1024);
        break;
      case VerboseLevel::On:
        f["result"] = cut_chars(result->result, 200);
        break;
      case VerboseLevel::Full:
        f["result"] = result->result;
        break;
    }
    return f;
  }
  if (auto* telemetry = std::get_if<llm::PlixRuntimeTelemetry>(&event))
    return Json{{"type", "plix_runtime_telemetry"}, {"telemetry", telemetry->telemetry}};
  return std::nullopt;
}

// ---- the turn relay -----------------------------------------------------------------------

namespace {

template <class T>
std::optional<T> member_as(const Json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

TurnStatistics TurnStatistics::from_record(const Json& record) {
  TurnStatistics s;
  if (!record.is_object()) return s;
  if (auto pct = member_as<std::uint64_t>(record, "compression_savings_pct"))
    s.compression_savings_pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(*pct, 255));
  s.compressed_input = member_as<std::string>(record, "compressed_input");
  // A score the loop could not compute arrives as a non-number: kept, written as null.
  if (record.contains("compression_semantic_score"))
    s.compression_semantic_score = member_as<double>(record, "compression_semantic_score").value_or(NAN);
  if (record.contains("adaptive_confidence"))
    s.adaptive_confidence = member_as<double>(record, "adaptive_confidence").value_or(NAN);
  if (auto it = record.find("eco_counterfactual"); it != record.end() && !it->is_null()) s.eco_counterfactual = *it;
  if (auto it = record.find("graph_memory_receipt"); it != record.end() && !it->is_null()) s.graph_memory_receipt = *it;
  s.adaptive_eco_effective_mode = member_as<std::string>(record, "adaptive_eco_effective_mode");
  s.adaptive_eco_recommended_mode = member_as<std::string>(record, "adaptive_eco_recommended_mode");
  s.adaptive_eco_reason_codes = member_as<std::vector<std::string>>(record, "adaptive_eco_reason_codes");
  return s;
}

void TurnRelay::flush(std::vector<Json>& out) {
  deadline_.reset();
  if (pending_.empty()) return;
  out.push_back(Json{{"type", "text_delta"}, {"content", std::move(pending_)}});
  pending_.clear();
}

std::vector<Json> TurnRelay::on_event(const llm::StreamEvent& event, VerboseLevel level, Clock::time_point now) {
  std::vector<Json> out;
  if (auto* text = std::get_if<llm::TextDelta>(&event)) {
    reply_ += text->text;
    pending_ += text->text;
    if (pending_.size() >= kImmediateFlushBytes)
      flush(out);
    else if (!deadline_ && !pending_.empty())
      deadline_ = now + kFlushDelay;
    return out;
  }
  if (auto* done = std::get_if<llm::ContentComplete>(&event)) {
    usage_.input_tokens += done->usage.input_tokens;
    usage_.output_tokens += done->usage.output_tokens;
    usage_.cache_creation_input_tokens += done->usage.cache_creation_input_tokens;
    usage_.cache_read_input_tokens += done->usage.cache_read_input_tokens;
    return out;
  }
  if (auto* meta = std::get_if<llm::TurnMetadata>(&event)) {
    stats_ = TurnStatistics::from_record(meta->record);
    return out;
  }
  // Reasoning is never shown on this transport.
  if (std::holds_alternative<llm::ThinkingDelta>(event)) return out;
  flush(out);
  if (auto* begin = std::get_if<llm::ToolUseStart>(&event)) out.push_back(typing_frame("tool", begin->name));
  if (auto frame = map_stream_event(event, level)) out.push_back(std::move(*frame));
  return out;
}

std::vector<Json> TurnRelay::on_deadline() {
  std::vector<Json> out;
  flush(out);
  return out;
}

std::vector<Json> TurnRelay::finish() { return on_deadline(); }

// ---- final frame --------------------------------------------------------------------------

std::string_view context_pressure(std::uint64_t input_tokens) {
  double p = std::min(static_cast<double>(input_tokens) / 200000.0 * 100.0, 100.0);
  if (p > 85) return "critical";
  if (p > 70) return "high";
  if (p > 50) return "medium";
  return "low";
}

std::string final_content(std::string_view reply, const types::TokenUsage& usage, bool& silent) {
  auto visible = strip_think_tags(reply);
  auto [cleaned, directives] = runtime::context::reply_directives::parse_directives(visible);
  silent = runtime::context::reply_directives::assistant_intended_silent(cleaned, directives);
  if (silent) return {};
  if (!base::utf8::trim(cleaned).empty()) return cleaned;
  if (usage.input_tokens == 0 && usage.output_tokens == 0)
    return "[No assistant text (0 tokens). The model call did not complete \xe2\x80\x94 usually a missing or invalid "
           "provider API key. For OpenRouter: Settings \xe2\x86\x92 Providers, or set OPENROUTER_API_KEY for the "
           "daemon. "
           "If an error line appears below, that is the real cause.]";
  return fmt::format("[The agent completed processing but returned no text response. ({} in / {} out)]",
                     usage.input_tokens, usage.output_tokens);
}

namespace {

void add_statistics(Json& f, const FinalFrameInput& in) {
  const auto& s = in.stats;
  if (in.skill_draft_path) f["skill_draft_path"] = *in.skill_draft_path;
  if (s.compression_savings_pct != 0) f["compression_savings_pct"] = s.compression_savings_pct;
  if (s.compressed_input) f["compressed_input"] = *s.compressed_input;
  if (s.compression_semantic_score) f["compression_semantic_score"] = finite_or_null(*s.compression_semantic_score);
  if (s.adaptive_confidence) f["adaptive_confidence"] = finite_or_null(*s.adaptive_confidence);
  if (s.eco_counterfactual) f["eco_counterfactual"] = *s.eco_counterfactual;
  if (s.graph_memory_receipt) f["graph_memory_receipt"] = *s.graph_memory_receipt;
  if (s.adaptive_eco_effective_mode) f["adaptive_eco_effective_mode"] = *s.adaptive_eco_effective_mode;
  if (s.adaptive_eco_recommended_mode) f["adaptive_eco_recommended_mode"] = *s.adaptive_eco_recommended_mode;
  if (s.adaptive_eco_reason_codes) f["adaptive_eco_reason_codes"] = *s.adaptive_eco_reason_codes;
}

}  // namespace

FinalFrame build_final_frame(const FinalFrameInput& in) {
  FinalFrame out;
  out.content = final_content(in.reply, in.usage, out.silent);
  if (out.silent) {
    out.frame = Json{{"type", "silent_complete"},
                     {"turn_outcome", "user_silent"},
                     {"input_tokens", in.usage.input_tokens},
                     {"output_tokens", in.usage.output_tokens},
                     {"turn_wall_ms", in.turn_wall_ms}};
  } else {
    auto outcome = types::classify_turn_outcome(out.content, false);
    out.frame = Json{{"type", "response"},
                     {"content", out.content},
                     {"turn_outcome", base::enum_to_string(outcome)},
                     {"input_tokens", in.usage.input_tokens},
                     {"output_tokens", in.usage.output_tokens},
                     {"iterations", in.iterations ? Json(*in.iterations) : Json()},
                     {"cost_usd", in.cost_usd ? finite_or_null(*in.cost_usd) : Json()},
                     {"context_pressure", context_pressure(in.usage.input_tokens)},
                     {"turn_wall_ms", in.turn_wall_ms}};
  }
  add_statistics(out.frame, in);
  return out;
}

// ---- agent list ---------------------------------------------------------------------------

Json agent_list_entries(const std::vector<types::AgentEntry>& agents) {
  Json list = Json::array();
  for (const auto& a : agents)
    list.push_back(Json{{"id", a.id.to_string()},
                        {"name", a.name},
                        {"state", types::display_name(a.state)},
                        {"model_provider", a.manifest.model.provider},
                        {"model_name", a.manifest.model.model}});
  return list;
}

std::uint64_t agent_list_fingerprint(const Json& agents) {
  std::string bytes;
  for (const auto& a : agents) {
    bytes += a.dump(-1, ' ', false, Json::error_handler_t::replace);
    bytes.push_back('\xff');
  }
  return siphash13(bytes);
}

}  // namespace kestovan::api::ws
