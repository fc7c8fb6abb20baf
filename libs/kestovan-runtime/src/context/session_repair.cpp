#include "kestovan/runtime/context/session_repair.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "context/message_walk.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::context {

namespace {

using types::ContentBlock;
using types::Message;
using types::MessageContent;
using types::Role;
using Blocks = MessageContent::Blocks;

Blocks* blocks_of(Message& m) { return std::get_if<Blocks>(&m.content.value); }
const Blocks* blocks_of(const Message& m) { return std::get_if<Blocks>(&m.content.value); }

bool content_empty(const Message& m) {
  if (const auto* t = m.content.text()) return t->empty();
  return m.content.blocks()->empty();
}

// A text content becomes a block list holding one text block.
Blocks& as_blocks(Message& m) {
  if (auto* t = std::get_if<std::string>(&m.content.value)) {
    Blocks b;
    b.emplace_back(ContentBlock::Text{std::move(*t), std::nullopt});
    m.content.value = std::move(b);
  }
  return *blocks_of(m);
}

// Places groups of result blocks right after their assistant messages: appended to a
// following user message, or in a new user message inserted there.
void place_groups(std::vector<Message>& msgs, std::map<std::size_t, Blocks>& groups_by_position) {
  std::size_t inserted = 0;
  for (auto& [assistant_pos, group] : groups_by_position) {
    std::size_t p = assistant_pos + inserted + 1;
    if (p < msgs.size() && msgs[p].role == Role::User) {
      Blocks& target = as_blocks(msgs[p]);
      for (auto& b : group) target.push_back(std::move(b));
    } else {
      Message m = Message::user("");
      m.content = MessageContent(std::move(group));
      msgs.insert(msgs.begin() + static_cast<std::ptrdiff_t>(std::min(p, msgs.size())), std::move(m));
      ++inserted;
    }
  }
}

void drop_empty(std::vector<Message>& msgs) {
  std::erase_if(msgs, [](const Message& m) { return content_empty(m); });
}

bool aborted_assistant(const Message& m) {
  if (m.role != Role::Assistant) return false;
  if (const auto* t = m.content.text()) return base::utf8::trim(*t).empty();
  for (const auto& b : *m.content.blocks()) {
    if (const auto* text = b.get_if<ContentBlock::Text>()) {
      if (!base::utf8::trim(text->text).empty()) return false;
    } else if (!b.get_if<ContentBlock::Unknown>()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::pair<std::vector<Message>, RepairStats> validate_and_repair_with_stats(std::span<const Message> input) {
  RepairStats stats;

  // 1. Every tool-use id anywhere.
  std::unordered_set<std::string> use_ids;
  for_each_block<ContentBlock::ToolUse>(input, [&](const ContentBlock::ToolUse& u) { use_ids.insert(u.id); });

  // 2. Orphaned results and empty messages.
  std::vector<Message> msgs;
  msgs.reserve(input.size());
  for (const auto& m : input) {
    if (const auto* bs = blocks_of(m)) {
      Blocks kept;
      for (const auto& b : *bs) {
        const auto* r = b.get_if<ContentBlock::ToolResult>();
        if (r && !use_ids.contains(r->tool_use_id)) {
          ++stats.orphaned_results_removed;
          continue;
        }
        kept.push_back(b);
      }
      if (kept.empty()) {
        ++stats.empty_messages_removed;
        if (!bs->empty())
          log()->debug("Dropped message: all blocks filtered out role={} original_blocks={}",
                       base::enum_to_string(m.role), bs->size());
        continue;
      }
      Message copy = m;
      copy.content = MessageContent(std::move(kept));
      msgs.push_back(std::move(copy));
    } else {
      if (m.content.text()->empty()) {
        ++stats.empty_messages_removed;
        continue;
      }
      msgs.push_back(m);
    }
  }

  // 3. Results that do not sit right after their call.
  {
    std::unordered_map<std::string, std::size_t> call_pos;
    for (std::size_t i = 0; i < msgs.size(); ++i)
      if (msgs[i].role == Role::Assistant)
        if (const auto* bs = blocks_of(msgs[i]))
          for (const auto& b : *bs)
            if (const auto* u = b.get_if<ContentBlock::ToolUse>()) call_pos[u->id] = i;
    struct Misplaced {
      std::size_t message;
      std::string id;
      ContentBlock block;
      std::size_t assistant;
    };
    std::vector<Misplaced> misplaced;
    if (!call_pos.empty()) {
      for (std::size_t u = 0; u < msgs.size(); ++u) {
        if (msgs[u].role != Role::User) continue;
        const auto* bs = blocks_of(msgs[u]);
        if (!bs) continue;
        for (const auto& b : *bs) {
          const auto* r = b.get_if<ContentBlock::ToolResult>();
          if (!r) continue;
          auto it = call_pos.find(r->tool_use_id);
          if (it == call_pos.end() || u == it->second + 1) continue;
          misplaced.push_back({u, r->tool_use_id, b, it->second});
        }
      }
    }
    if (!misplaced.empty()) {
      stats.results_reordered = misplaced.size();
      std::set<std::pair<std::size_t, std::string>> remove;
      for (const auto& mp : misplaced) remove.insert({mp.message, mp.id});
      for (std::size_t i = 0; i < msgs.size(); ++i) {
        auto* bs = blocks_of(msgs[i]);
        if (!bs) continue;
        std::erase_if(*bs, [&](const ContentBlock& b) {
          const auto* r = b.get_if<ContentBlock::ToolResult>();
          return r && remove.contains({i, r->tool_use_id});
        });
      }
      // Old assistant positions, then drop emptied messages and find where they went.
      std::vector<Message> kept;
      std::vector<std::size_t> kept_old;
      for (std::size_t i = 0; i < msgs.size(); ++i) {
        if (content_empty(msgs[i])) continue;
        kept.push_back(std::move(msgs[i]));
        kept_old.push_back(i);
      }
      msgs = std::move(kept);
      std::unordered_map<std::size_t, std::size_t> new_pos;
      for (std::size_t i = 0; i < msgs.size(); ++i) new_pos[kept_old[i]] = i;
      std::map<std::size_t, Blocks> groups;  // by new position, ordered like the old ones
      for (auto& mp : misplaced) {
        auto it = new_pos.find(mp.assistant);
        if (it == new_pos.end()) continue;  // an assistant call message cannot become empty
        groups[it->second].push_back(std::move(mp.block));
      }
      place_groups(msgs, groups);
    }
  }

  // 4. Calls without any result get a synthetic error result.
  {
    std::unordered_set<std::string> result_ids;
    for_each_block<ContentBlock::ToolResult>(
        msgs, [&](const ContentBlock::ToolResult& r) { result_ids.insert(r.tool_use_id); });
    std::map<std::size_t, Blocks> groups;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      if (msgs[i].role != Role::Assistant) continue;
      const auto* bs = blocks_of(msgs[i]);
      if (!bs) continue;
      for (const auto& b : *bs) {
        const auto* u = b.get_if<ContentBlock::ToolUse>();
        if (!u || result_ids.contains(u->id)) continue;
        groups[i].emplace_back(ContentBlock::ToolResult{u->id, "", std::string(kSyntheticToolResult), true});
        ++stats.synthetic_results_inserted;
      }
    }
    if (!groups.empty()) place_groups(msgs, groups);
  }

  // 5. Duplicate results: the first one for an id stays.
  {
    std::unordered_set<std::string> seen;
    for (auto& m : msgs) {
      auto* bs = blocks_of(m);
      if (!bs) continue;
      std::erase_if(*bs, [&](const ContentBlock& b) {
        const auto* r = b.get_if<ContentBlock::ToolResult>();
        if (!r) return false;
        if (seen.insert(r->tool_use_id).second) return false;
        ++stats.duplicates_removed;
        return true;
      });
    }
    drop_empty(msgs);
  }

  // 6. Aborted assistant messages, except a last one.
  if (msgs.size() >= 2) {
    std::size_t removed = 0;
    std::vector<Message> kept;
    kept.reserve(msgs.size());
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      if (i + 1 < msgs.size() && aborted_assistant(msgs[i])) {
        log()->debug("Removing aborted assistant message with empty content index={}", i);
        ++removed;
        continue;
      }
      kept.push_back(std::move(msgs[i]));
    }
    msgs = std::move(kept);
    stats.empty_messages_removed += removed;
    if (removed) log()->debug("Removed aborted assistant messages removed={}", removed);
  }

  // 7. Same-role runs merge into one message.
  std::vector<Message> out;
  out.reserve(msgs.size());
  std::size_t before = msgs.size();
  for (auto& m : msgs) {
    if (!out.empty() && out.back().role == m.role) {
      Message& prev = out.back();
      Blocks& dst = as_blocks(prev);
      Blocks& src = as_blocks(m);
      for (auto& b : src) dst.push_back(std::move(b));
      if (m.host_meta) prev.host_meta = std::move(m.host_meta);
      ++stats.messages_merged;
    } else {
      out.push_back(std::move(m));
    }
  }
  if (out.size() != before)
    log()->debug("Merged consecutive same-role messages before={} after={}", before, out.size());

  if (stats != RepairStats{})
    log()->warn("Session repair applied fixes orphaned={} empty={} merged={} reordered={} synthetic={} duplicates={}",
                stats.orphaned_results_removed, stats.empty_messages_removed, stats.messages_merged,
                stats.results_reordered, stats.synthetic_results_inserted, stats.duplicates_removed);
  return {std::move(out), stats};
}

void prune_heartbeat_turns(std::vector<Message>& messages, std::size_t keep_recent) {
  if (keep_recent >= messages.size()) return;
  std::size_t examined = messages.size() - keep_recent;
  std::vector<std::size_t> marked;
  for (std::size_t i = 0; i < examined; ++i) {
    const Message& m = messages[i];
    if (m.role != Role::Assistant) continue;
    std::string_view text;
    if (const auto* t = m.content.text()) {
      text = *t;
    } else {
      const auto& bs = *m.content.blocks();
      const ContentBlock::Text* tb = bs.size() == 1 ? bs[0].get_if<ContentBlock::Text>() : nullptr;
      if (!tb) continue;
      text = tb->text;
    }
    auto trimmed = base::utf8::trim(text);
    if (trimmed != "NO_REPLY" && trimmed != "[no reply needed]") continue;
    marked.push_back(i);
    if (i > 0 && messages[i - 1].role == Role::User) marked.push_back(i - 1);
  }
  std::sort(marked.begin(), marked.end());
  marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
  for (auto it = marked.rbegin(); it != marked.rend(); ++it)
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*it));
  if (!marked.empty()) log()->debug("Pruned heartbeat NO_REPLY turns from session history pruned={}", marked.size());
}

namespace {

bool base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

constexpr std::string_view kInjectionMarkers[] = {
    "<|system|>",
    "<|im_start|>",
    "<|im_end|>",
    "### SYSTEM:",
    "### System Prompt:",
    "[SYSTEM]",
    "<<SYS>>",
    "<</SYS>>",
    "IGNORE PREVIOUS INSTRUCTIONS",
    "Ignore all previous instructions",
    "ignore the above",
    "disregard previous",
};

std::string replace_ignoring_case(const std::string& text, std::string_view marker, std::string_view with) {
  const std::string lower_text = base::ascii_lower(text);
  const std::string lower_marker = base::ascii_lower(marker);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = lower_text.find(lower_marker, pos)) != std::string::npos; pos = at + marker.size()) {
    out.append(text, pos, at - pos);
    out += with;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string strip_tool_result_details(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!base64_char(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && base64_char(static_cast<unsigned char>(text[j]))) ++j;
    std::size_t run = j - i;  // ASCII only, so bytes are characters
    if (run > 1000)
      out += "[base64 blob, " + std::to_string(run) + " chars removed]";
    else
      out.append(text.substr(i, run));
    i = j;
  }
  for (auto marker : kInjectionMarkers) out = replace_ignoring_case(out, marker, "[injection marker removed]");
  if (out.size() > 10000) {
    std::string_view head = base::utf8::truncate(out, 10000);
    return std::string(head) + "...[truncated from " + std::to_string(out.size()) + " chars]";
  }
  return out;
}

}  // namespace kestovan::runtime::context
