#include "openai_compat/openai_shapes.hpp"

#include <fmt/format.h>

#include <chrono>

#include "kestovan/base/uuid.hpp"

namespace kestovan::api::openai_compat {

namespace llm = runtime::llm;
using OJson = nlohmann::ordered_json;

namespace {

std::string shape_error(std::string_view reason) {
  return fmt::format("Failed to deserialize the JSON body into the target type: {}", reason);
}

struct Converted {
  types::Role role = types::Role::User;
  std::string text;  // the text blocks joined with nothing between
};

// One request message, or nothing when it drops out; an error for a body of the wrong shape.
std::expected<std::optional<Converted>, std::string> convert_message(const Json& m, std::size_t index) {
  if (!m.is_object()) return std::unexpected(shape_error(fmt::format("messages[{}]: expected an object", index)));
  auto role = m.find("role");
  if (role == m.end()) return std::unexpected(shape_error(fmt::format("messages[{}]: missing field `role`", index)));
  if (!role->is_string())
    return std::unexpected(shape_error(fmt::format("messages[{}].role: expected a string", index)));
  Converted out;
  const auto& r = role->get_ref<const std::string&>();
  out.role = r == "system" ? types::Role::System : r == "assistant" ? types::Role::Assistant : types::Role::User;
  auto content = m.find("content");
  if (content == m.end() || content->is_null()) return std::optional<Converted>();
  if (content->is_string()) {
    out.text = content->get<std::string>();
    return std::optional<Converted>(std::move(out));
  }
  if (!content->is_array())
    return std::unexpected(shape_error(
        fmt::format("messages[{}].content: data did not match any variant of untagged enum OaiContent", index)));
  bool kept_any = false;
  for (const auto& part : *content) {
    auto type = part.is_object() ? part.find("type") : part.end();
    if (!part.is_object() || type == part.end() || !type->is_string())
      return std::unexpected(shape_error(
          fmt::format("messages[{}].content: data did not match any variant of untagged enum OaiContent", index)));
    if (*type == "text") {
      auto text = part.find("text");
      if (text == part.end() || !text->is_string())
        return std::unexpected(shape_error(
            fmt::format("messages[{}].content: data did not match any variant of untagged enum OaiContent", index)));
      out.text += text->get<std::string>();
      kept_any = true;
    } else if (*type == "image_url") {
      auto ref = part.find("image_url");
      auto url = ref != part.end() && ref->is_object() ? ref->find("url") : part.end();
      if (ref == part.end() || !ref->is_object() || url == ref->end() || !url->is_string())
        return std::unexpected(shape_error(
            fmt::format("messages[{}].content: data did not match any variant of untagged enum OaiContent", index)));
      // Only inline data URLs become image blocks; images never reach the agent, they only
      // keep their message in the search for the last user message.
      std::string_view u = url->get_ref<const std::string&>();
      if (u.starts_with("data:") && u.substr(5).find(',') != std::string_view::npos) kept_any = true;
    } else {
      return std::unexpected(shape_error(
          fmt::format("messages[{}].content: data did not match any variant of untagged enum OaiContent", index)));
    }
  }
  if (!kept_any) return std::optional<Converted>();
  return std::optional<Converted>(std::move(out));
}

}  // namespace

std::expected<ChatCompletionRequest, std::string> parse_chat_request(const Json& body) {
  if (!body.is_object()) return std::unexpected(shape_error("invalid type: expected struct ChatCompletionRequest"));
  ChatCompletionRequest req;
  auto model = body.find("model");
  if (model == body.end()) return std::unexpected(shape_error("missing field `model`"));
  if (!model->is_string()) return std::unexpected(shape_error("model: invalid type, expected a string"));
  req.model = model->get<std::string>();
  auto messages = body.find("messages");
  if (messages == body.end()) return std::unexpected(shape_error("missing field `messages`"));
  if (!messages->is_array()) return std::unexpected(shape_error("messages: invalid type, expected a sequence"));
  if (auto s = body.find("stream"); s != body.end() && !s->is_null()) {
    if (!s->is_boolean()) return std::unexpected(shape_error("stream: invalid type, expected a boolean"));
    req.stream = s->get<bool>();
  }
  if (auto t = body.find("max_tokens"); t != body.end() && !t->is_null() && !t->is_number_unsigned())
    return std::unexpected(shape_error("max_tokens: invalid type, expected u32"));
  if (auto t = body.find("temperature"); t != body.end() && !t->is_null() && !t->is_number())
    return std::unexpected(shape_error("temperature: invalid type, expected f32"));
  std::vector<Converted> converted;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    auto c = convert_message((*messages)[i], i);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c) converted.push_back(std::move(**c));
  }
  for (auto it = converted.rbegin(); it != converted.rend(); ++it) {
    if (it->role != types::Role::User) continue;
    if (!it->text.empty()) req.input = std::move(it->text);
    break;
  }
  return req;
}

std::optional<ResolvedAgent> resolve_agent(const kernel::AgentRegistry& registry, std::string_view model) {
  if (model.size() >= 9 && model.starts_with("duskwell:"))
    if (auto e = registry.find_by_name(model.substr(9))) return ResolvedAgent{e->id, e->name};
  if (auto id = types::AgentId::from_str(model))
    if (auto e = registry.get(*id)) return ResolvedAgent{e->id, e->name};
  if (auto e = registry.find_by_name(model)) return ResolvedAgent{e->id, e->name};
  return std::nullopt;
}

Json error_body(std::string_view type, std::optional<std::string_view> code, std::string_view message) {
  Json err{{"message", message}, {"type", type}};
  if (code) err["code"] = *code;
  return Json{{"error", std::move(err)}};
}

Response error_response(unsigned status, std::string_view type, std::optional<std::string_view> code,
                        std::string_view message) {
  return Response::json(status, error_body(type, code, message).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::uint64_t unix_seconds_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

CompletionIds CompletionIds::fresh() { return {"chatcmpl-" + base::Uuid::v4().to_string(), unix_seconds_now()}; }

Json completion_response(const CompletionIds& ids, std::string_view model, std::string_view content,
                         std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  return Json{
      {"id", ids.id},
      {"object", "chat.completion"},
      {"created", ids.created},
      {"model", model},
      {"choices",
       Json::array({Json{
           {"index", 0}, {"message", Json{{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
      {"usage", Json{{"prompt_tokens", prompt_tokens},
                     {"completion_tokens", completion_tokens},
                     {"total_tokens", prompt_tokens + completion_tokens}}},
  };
}

std::string make_chunk(const CompletionIds& ids, std::string_view model, const OJson& delta,
                       std::optional<std::string_view> finish_reason) {
  OJson choice;
  choice["index"] = 0;
  choice["delta"] = delta.is_null() ? OJson::object() : delta;
  choice["finish_reason"] = finish_reason ? OJson(*finish_reason) : OJson();
  OJson chunk;
  chunk["id"] = ids.id;
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = ids.created;
  chunk["model"] = model;
  chunk["choices"] = OJson::array({std::move(choice)});
  return chunk.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::optional<OJson> ChunkRelay::on_event(const llm::StreamEvent& event) {
  if (auto* text = std::get_if<llm::TextDelta>(&event)) {
    OJson d;
    d["content"] = text->text;
    return d;
  }
  if (auto* begin = std::get_if<llm::ToolUseStart>(&event)) {
    OJson fn;
    fn["name"] = begin->name;
    fn["arguments"] = "";
    OJson call;
    call["index"] = tool_calls_++;
    call["id"] = begin->id;
    call["type"] = "function";
    call["function"] = std::move(fn);
    OJson d;
    d["tool_calls"] = OJson::array({std::move(call)});
    return d;
  }
  if (auto* input = std::get_if<llm::ToolInputDelta>(&event)) {
    OJson fn;
    fn["arguments"] = input->text;
    OJson call;
    call["index"] = tool_calls_ == 0 ? 0 : tool_calls_ - 1;
    call["function"] = std::move(fn);
    OJson d;
    d["tool_calls"] = OJson::array({std::move(call)});
    return d;
  }
  if (auto* done = std::get_if<llm::ContentComplete>(&event)) {
    if (done->stop_reason == types::StopReason::ToolUse) tool_calls_ = 0;
  }
  return std::nullopt;
}

Json model_list(const std::vector<types::AgentEntry>& agents, std::uint64_t created) {
  Json data = Json::array();
  for (const auto& a : agents)
    data.push_back(
        Json{{"id", "duskwell:" + a.name}, {"object", "model"}, {"created", created}, {"owned_by", "duskwell"}});
  return Json{{"data", std::move(data)}, {"object", "list"}};
}

}  // namespace kestovan::api::openai_compat
