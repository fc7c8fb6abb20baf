#include "drivers/gemini_wire.hpp"

#include "drivers/driver_common.hpp"
#include "drivers/prepared_tools.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::drivers::detail {

using types::ContentBlock;
using types::Role;

namespace {

std::optional<std::string> signature_of(const std::optional<nlohmann::json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find("thought_signature");
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_part(const OJson& turn, const char* key) {
  for (const auto& p : turn["parts"])
    if (p.contains(key)) return true;
  return false;
}

void remove_parts(OJson& turn, const char* key) {
  OJson kept = OJson::array();
  for (auto& p : turn["parts"])
    if (!p.contains(key)) kept.push_back(std::move(p));
  turn["parts"] = std::move(kept);
}

OJson merge_neighbours(OJson turns) {
  OJson out = OJson::array();
  for (auto& t : turns) {
    if (!out.empty() && out.back()["role"] == t["role"]) {
      for (auto& p : t["parts"]) out.back()["parts"].push_back(std::move(p));
    } else {
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace

GeminiContents gemini_convert_messages(const std::vector<types::Message>& messages,
                                       const std::optional<std::string>& system, GeminiFlavor flavor) {
  const bool gemini = flavor == GeminiFlavor::Gemini;
  GeminiContents out;
  std::optional<std::string> sys = system;
  if (!sys) {
    for (const auto& m : messages)
      if (m.role == Role::System && m.content.text()) {
        sys = *m.content.text();
        break;
      }
  }
  if (sys) out.system_instruction = OJson{{"parts", OJson::array({OJson{{"text", *sys}}})}};

  OJson turns = OJson::array();
  for (const auto& m : messages) {
    if (m.role == Role::System) continue;
    OJson parts = OJson::array();
    if (const auto* text = m.content.text()) {
      parts.push_back({{"text", *text}});
    } else {
      for (const auto& b : *m.content.blocks()) {
        if (auto* t = b.get_if<ContentBlock::Text>()) {
          OJson p = {{"text", t->text}};
          if (gemini)
            if (auto sig = signature_of(t->provider_metadata)) p["thoughtSignature"] = *sig;
          parts.push_back(std::move(p));
        } else if (auto* img = b.get_if<ContentBlock::Image>()) {
          parts.push_back({{"inlineData", {{"mimeType", img->media_type}, {"data", img->data}}}});
        } else if (auto* u = b.get_if<ContentBlock::ToolUse>()) {
          OJson p = {{"functionCall", {{"name", u->name}, {"args", OJson(u->input)}}}};
          if (gemini)
            if (auto sig = signature_of(u->provider_metadata)) p["thoughtSignature"] = *sig;
          parts.push_back(std::move(p));
        } else if (auto* r = b.get_if<ContentBlock::ToolResult>()) {
          std::string name = gemini ? (r->tool_name.empty() ? "unknown_function" : r->tool_name) : "";
          parts.push_back({{"functionResponse", {{"name", name}, {"response", {{"result", r->content}}}}}});
        }
      }
    }
    if (parts.empty()) continue;
    OJson turn = {{"role", m.role == Role::User ? "user" : "model"}, {"parts", std::move(parts)}};
    if (gemini && !turns.empty() && turns.back()["role"] == turn["role"]) {
      for (auto& p : turn["parts"]) turns.back()["parts"].push_back(std::move(p));
    } else {
      turns.push_back(std::move(turn));
    }
  }
  if (gemini) {
    // A function call must be answered by the next user turn and a function response must
    // follow a call; providers reject histories where either half is missing.
    for (std::size_t i = 0; i < turns.size(); ++i) {
      auto& t = turns[i];
      if (t["role"] != "model" || !has_part(t, "functionCall")) continue;
      bool answered =
          i + 1 < turns.size() && turns[i + 1]["role"] == "user" && has_part(turns[i + 1], "functionResponse");
      if (!answered) remove_parts(t, "functionCall");
    }
    for (std::size_t i = 0; i < turns.size(); ++i) {
      auto& t = turns[i];
      if (t["role"] != "user" || !has_part(t, "functionResponse")) continue;
      bool called = i > 0 && turns[i - 1]["role"] == "model" && has_part(turns[i - 1], "functionCall");
      if (!called) remove_parts(t, "functionResponse");
    }
    OJson kept = OJson::array();
    for (auto& t : turns)
      if (!t["parts"].empty()) kept.push_back(std::move(t));
    turns = merge_neighbours(std::move(kept));
  }
  out.contents = std::move(turns);
  return out;
}

OJson gemini_convert_tools(const llm::CompletionRequest& request) {
  if (request.tools.empty()) return OJson::array();
  return OJson::parse(*prepared_tools(ToolWire::Gemini, request.tools));
}

namespace {

// The body with "tools" left null; the tools' text is set beside it when there are tools.
OJson gemini_body_parts(const llm::CompletionRequest& request, GeminiFlavor flavor,
                        std::shared_ptr<const std::string>& tools_text) {
  auto conv = gemini_convert_messages(request.messages, request.system, flavor);
  OJson body = OJson::object();
  // Room for every key: one added past the capacity would copy the messages already set.
  body.get_ref<OJson::object_t&>().reserve(4);
  body["contents"] = std::move(conv.contents);
  if (conv.system_instruction) body["systemInstruction"] = std::move(*conv.system_instruction);
  if (!request.tools.empty()) {
    tools_text = prepared_tools(ToolWire::Gemini, request.tools);
    body["tools"] = nullptr;
  }
  body["generationConfig"] = {{"temperature", f32_json(request.temperature)}, {"maxOutputTokens", request.max_tokens}};
  return body;
}

}  // namespace

OJson gemini_request_body(const llm::CompletionRequest& request, GeminiFlavor flavor) {
  std::shared_ptr<const std::string> tools;
  OJson body = gemini_body_parts(request, flavor, tools);
  if (tools) body["tools"] = OJson::parse(*tools);
  return body;
}

std::string gemini_request_text(const llm::CompletionRequest& request, GeminiFlavor flavor) {
  std::shared_ptr<const std::string> tools;
  OJson body = gemini_body_parts(request, flavor, tools);
  return tools ? compact_json_with(body, "tools", *tools) : base::compact_json(body);
}

namespace {

std::optional<GeminiPart> match_part(const nlohmann::json& p, GeminiFlavor flavor) {
  if (!p.is_object()) return std::nullopt;
  const bool gemini = flavor == GeminiFlavor::Gemini;
  std::optional<std::string> sig;
  if (gemini) {
    auto s = p.find("thoughtSignature");
    if (s != p.end()) {
      if (!s->is_string() && !s->is_null()) return std::nullopt;
      if (s->is_string()) sig = s->get<std::string>();
    }
  }
  auto text = p.find("text");
  if (text != p.end() && text->is_string()) {
    auto thought = p.find("thought");
    if (gemini && thought != p.end() && thought->is_boolean())
      return GeminiPart{GeminiPart::Kind::Thought, text->get<std::string>(), {}, {}, sig};
    return GeminiPart{GeminiPart::Kind::Text, text->get<std::string>(), {}, {}, sig};
  }
  if (auto in = p.find("inlineData"); in != p.end() && in->is_object()) {
    auto mt = in->find("mimeType"), data = in->find("data");
    if (mt != in->end() && mt->is_string() && data != in->end() && data->is_string())
      return GeminiPart{GeminiPart::Kind::InlineData, {}, {}, {}, sig};
  }
  if (auto fc = p.find("functionCall"); fc != p.end() && fc->is_object()) {
    auto name = fc->find("name"), args = fc->find("args");
    if (name != fc->end() && name->is_string() && args != fc->end())
      return GeminiPart{GeminiPart::Kind::FunctionCall, {}, name->get<std::string>(), *args, sig};
  }
  if (auto fr = p.find("functionResponse"); fr != p.end() && fr->is_object()) {
    auto name = fr->find("name"), resp = fr->find("response");
    if (name != fr->end() && name->is_string() && resp != fr->end())
      return GeminiPart{GeminiPart::Kind::FunctionResponse, {}, {}, {}, sig};
  }
  return std::nullopt;
}

bool read_count(const nlohmann::json& obj, const char* key, std::uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (is_u64(*it)) {
    out = it->get<std::uint64_t>();
    return true;
  }
  return false;
}

}  // namespace

std::expected<GeminiAnswer, std::string> read_gemini_answer(const nlohmann::json& root, GeminiFlavor flavor) {
  if (!root.is_object()) return std::unexpected(invalid_type(root, "struct GeminiResponse"));
  GeminiAnswer out;
  if (auto c = root.find("candidates"); c != root.end()) {
    if (!c->is_array()) return std::unexpected(invalid_type(*c, "a sequence"));
    for (const auto& cand : *c) {
      if (!cand.is_object()) return std::unexpected(invalid_type(cand, "struct GeminiCandidate"));
      GeminiCandidate gc;
      if (auto f = cand.find("finishReason"); f != cand.end() && !f->is_null()) {
        if (!f->is_string()) return std::unexpected(invalid_type(*f, "a string"));
        gc.finish_reason = f->get<std::string>();
      }
      if (auto content = cand.find("content"); content != cand.end() && !content->is_null()) {
        if (!content->is_object()) return std::unexpected(invalid_type(*content, "struct GeminiContent"));
        gc.has_content = true;
        auto parts = content->find("parts");
        if (parts == content->end()) {
          if (flavor == GeminiFlavor::Vertex) return std::unexpected(std::string("missing field `parts`"));
        } else {
          if (!parts->is_array()) return std::unexpected(invalid_type(*parts, "a sequence"));
          for (const auto& p : *parts) {
            auto part = match_part(p, flavor);
            if (!part)
              return std::unexpected(std::string("data did not match any variant of untagged enum GeminiPart"));
            gc.parts.push_back(std::move(*part));
          }
        }
      }
      out.candidates.push_back(std::move(gc));
    }
  }
  if (auto u = root.find("usageMetadata"); u != root.end() && !u->is_null()) {
    if (!u->is_object()) return std::unexpected(invalid_type(*u, "struct GeminiUsageMetadata"));
    std::uint64_t in = 0, outc = 0;
    if (!read_count(*u, "promptTokenCount", in) || !read_count(*u, "candidatesTokenCount", outc))
      return std::unexpected(std::string("invalid type: expected u64"));
    out.usage = std::make_pair(in, outc);
  }
  return out;
}

std::expected<GeminiAnswer, llm::LlmError> read_gemini_body(const std::string& text, GeminiFlavor flavor) {
  if (auto deep = check_json_depth(text, "reply")) return std::unexpected(std::move(*deep));
  Json root;
  try {
    root = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_error(describe_json_error(e, text)));
  }
  auto answer = read_gemini_answer(root, flavor);
  if (!answer) return std::unexpected(parse_error(answer.error()));
  return std::move(*answer);
}

}  // namespace kestovan::runtime::drivers::detail
