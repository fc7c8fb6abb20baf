#include "kestovan/types/message.hpp"

#include <array>
#include <utility>

#include "tagged_record.hpp"

namespace kestovan::types {
namespace {

constexpr std::array<std::string_view, 6> kBlockTags = {"text",        "image",    "tool_use",
                                                        "tool_result", "thinking", "Unknown"};

std::string compact_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view ContentBlock::tag() const { return kBlockTags[value.index()]; }

std::uint64_t MessageContent::text_length() const {
  if (const auto* t = text()) return t->size();
  std::uint64_t total = 0;
  for (const auto& block : *blocks()) {
    if (const auto* b = block.get_if<ContentBlock::Text>()) total += b->text.size();
    else if (const auto* u = block.get_if<ContentBlock::ToolUse>()) total += u->name.size() + compact_json(u->input).size();
    else if (const auto* r = block.get_if<ContentBlock::ToolResult>()) total += r->content.size();
    else if (const auto* th = block.get_if<ContentBlock::Thinking>()) total += th->thinking.size();
  }
  return total;
}

std::string MessageContent::text_content() const {
  if (const auto* t = text()) return *t;
  std::string out;
  for (const auto& block : *blocks()) {
    if (const auto* b = block.get_if<ContentBlock::Text>()) out += b->text;
  }
  return out;
}

Message Message::user(std::string_view text) {
  Message m;
  m.role = Role::User;
  m.content = MessageContent(std::string(text));
  return m;
}

Message Message::assistant(std::string_view text) {
  Message m;
  m.role = Role::Assistant;
  m.content = MessageContent(std::string(text));
  return m;
}

}  // namespace kestovan::types

namespace kestovan::base {

using kestovan::types::ContentBlock;
using kestovan::types::MessageContent;

namespace {

// Reads the fields of block variant T from a map (the "type" key is skipped as unknown)
// or from the positional elements after the tag.
template <class T>
Status read_block_body(const Value& v, ContentBlock& out) {
  T inner{};
  if (v.kind == ValueKind::Array) {
    Value rest = Value::array();
    rest.items.assign(v.items.begin() + 1, v.items.end());
    if (auto r = read_record(rest, inner); !r) return r;
  } else {
    if (auto r = read_record(v, inner); !r) return r;
  }
  out.value = std::move(inner);
  return {};
}

}  // namespace

Status Codec<ContentBlock>::read(const Value& v, ContentBlock& out) {
  const Value* tag = nullptr;
  if (v.kind == ValueKind::Map) {
    tag = v.find("type");
    if (!tag) return std::unexpected(std::move(missing_field("type")).at(v));
  } else if (v.kind == ValueKind::Array) {
    if (v.items.empty()) return std::unexpected(invalid_length(0, "struct variant ContentBlock"));
    tag = &v.items.front();
  } else {
    return std::unexpected(invalid_type(v, "internally tagged enum ContentBlock"));
  }
  std::string_view t = (tag->kind == ValueKind::String) ? std::string_view(tag->text) : std::string_view();
  if (t == "text") return read_block_body<ContentBlock::Text>(v, out);
  if (t == "image") return read_block_body<ContentBlock::Image>(v, out);
  if (t == "tool_use") return read_block_body<ContentBlock::ToolUse>(v, out);
  if (t == "tool_result") return read_block_body<ContentBlock::ToolResult>(v, out);
  if (t == "thinking") return read_block_body<ContentBlock::Thinking>(v, out);
  out.value = ContentBlock::Unknown{};
  return {};
}

Value Codec<ContentBlock>::write(const ContentBlock& b, const WriteCtx& ctx) {
  return std::visit(
      [&](const auto& inner) {
        using T = std::remove_cvref_t<decltype(inner)>;
        if constexpr (std::is_same_v<T, ContentBlock::Unknown>) {
          Value m = Value::map();
          m.entries.emplace_back(Value::from_string("type"), Value::from_string(std::string(b.tag())));
          return m;
        } else {
          return types::detail::write_internally_tagged("type", b.tag(), inner, ctx);
        }
      },
      b.value);
}

Status Codec<MessageContent>::read(const Value& v, MessageContent& out) {
  if (v.kind == ValueKind::String) {
    std::string s;
    if (auto r = Codec<std::string>::read(v, s); !r) return r;
    out.value = std::move(s);
    return {};
  }
  MessageContent::Blocks blocks;
  if (auto r = Codec<MessageContent::Blocks>::read(v, blocks); !r) {
    // The failure of the individual block is not reported.
    return std::unexpected(std::move(custom_error(std::string(types::kMessageContentMismatch))).at(v));
  }
  out.value = std::move(blocks);
  return {};
}

Value Codec<MessageContent>::write(const MessageContent& c, const WriteCtx& ctx) {
  if (const auto* t = c.text()) return Value::from_string(*t);
  return Codec<MessageContent::Blocks>::write(*c.blocks(), ctx);
}

}  // namespace kestovan::base
