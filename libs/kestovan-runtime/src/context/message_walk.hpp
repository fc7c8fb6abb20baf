#pragma once
// Walks the typed blocks of a conversation, for the context code that reads or rewrites
// tool calls and results in place.

#include <variant>

#include "kestovan/types/message.hpp"

namespace kestovan::runtime::context {

// Calls `fn` on every `Block` (e.g. ContentBlock::ToolResult) of `messages`, oldest first;
// the blocks are mutable when the messages are.
template <class Block, class Messages, class Fn>
void for_each_block(Messages&& messages, Fn&& fn) {
  for (auto& m : messages)
    if (auto* blocks = std::get_if<types::MessageContent::Blocks>(&m.content.value))
      for (auto& b : *blocks)
        if (auto* x = b.template get_if<Block>()) fn(*x);
}

}  // namespace kestovan::runtime::context
