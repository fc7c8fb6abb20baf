#include "kestovan/types/message.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

#include "kestovan/base/json_text.hpp"

namespace kestovan::types {

std::uint64_t MessageContent::text_length() const {
  if (const auto* t = text()) return t->size();
  std::uint64_t total = 0;
  for (const auto& block : *blocks()) {
    if (const auto* b = block.get_if<ContentBlock::Text>())
      total += b->text.size();
    else if (const auto* u = block.get_if<ContentBlock::ToolUse>())
      total += u->name.size() + base::compact_json_size(u->input);
    else if (const auto* r = block.get_if<ContentBlock::ToolResult>())
      total += r->content.size();
    else if (const auto* th = block.get_if<ContentBlock::Thinking>())
      total += th->thinking.size();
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

// The moves are declared noexcept in the header; they are only if every member's are.
using MessageContentMembers = std::tuple<decltype(MessageContent::value)>;
static_assert(std::is_nothrow_move_constructible_v<MessageContentMembers> &&
              std::is_nothrow_move_assignable_v<MessageContentMembers>);
MessageContent::MessageContent(const MessageContent&) = default;
MessageContent::MessageContent(MessageContent&&) noexcept = default;
MessageContent& MessageContent::operator=(const MessageContent&) = default;
MessageContent& MessageContent::operator=(MessageContent&&) noexcept = default;
MessageContent::~MessageContent() = default;
bool operator==(const MessageContent&, const MessageContent&) = default;

}  // namespace kestovan::types

namespace kestovan::base {

using kestovan::types::ContentBlock;
using kestovan::types::MessageContent;

DecodeStatus Codec<ContentBlock>::read(const Value& v, ContentBlock& out) { return read_tagged(v, out); }

Value Codec<ContentBlock>::write(const ContentBlock& b, const WriteCtx& ctx) { return write_tagged(b, ctx); }

void Codec<ContentBlock>::emit(ValueWriter& w, const ContentBlock& b, const WriteCtx& ctx) { emit_tagged(w, b, ctx); }

DecodeStatus Codec<MessageContent>::read(const Value& v, MessageContent& out) {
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

void Codec<MessageContent>::emit(ValueWriter& w, const MessageContent& c, const WriteCtx& ctx) {
  if (const auto* t = c.text())
    w.string(*t);
  else
    emit_value(w, *c.blocks(), ctx);
}

}  // namespace kestovan::base

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::Message);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::TokenUsage);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ToolTurnRecord);
